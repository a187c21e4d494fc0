#ifndef DEDUPE_IN_PLACE_STREAMS_WIN32_H_
#define DEDUPE_IN_PLACE_STREAMS_WIN32_H_

// The named streams of a file on Windows: everything but the file's
// contents, its unnamed stream, Zone.Identifier (where the file came from)
// among them. An in-place result keeps them.

#include <windows.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"

// Each stream's name (":NAME:$DATA") and its bytes, or its size, in name
// order.
using NamedStreams = std::vector<std::pair<std::wstring, std::string>>;

// The named streams of the old file, and their bytes, read before the new
// file is made, and written to it when it is made and not yet marked for
// deletion: once it is marked, no stream of it can be opened. A file
// without streams is marked at once.
bool read_streams(FileHandle from, NamedStreams* streams, SystemError* error);
bool write_streams(const NamedStreams& streams, FileHandle new_file, SystemError* error);

// The names of the named streams of `file`, and with `contents` their
// bytes, or else their sizes (which a file marked for deletion still
// tells).
bool streams_of(HANDLE file, bool contents, NamedStreams* streams, SystemError* error);

#endif  // DEDUPE_IN_PLACE_STREAMS_WIN32_H_
