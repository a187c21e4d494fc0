#ifndef DEDUPE_IN_PLACE_METADATA_WIN32_H_
#define DEDUPE_IN_PLACE_METADATA_WIN32_H_

// What the replacement on Windows (replacement_file_win32.cc) asks of the
// metadata copy beyond metadata.h: what must be given to the new file when
// it is created, and what can never be kept.

#include <windows.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"

// Fails, with one of dedupe's own reasons (platform_win32.h), when the file
// `from` is open on is something an in-place result cannot be: held by a
// storage filter (a reparse point), offline, or with integrity streams.
bool can_keep_metadata(FileHandle from, SystemError* error);

// The attributes the new file must get when it is created, as no later
// call can give them: encryption.
bool attributes_at_creation(FileHandle from, ULONG* attributes, SystemError* error);

// The named streams of the old file (":NAME:$DATA", and their bytes), read
// before the new file is made, and written to it when it is made and not
// yet marked for deletion: once it is marked, no stream of it can be
// opened. A file without streams is marked at once.
using NamedStreams = std::vector<std::pair<std::wstring, std::string>>;
bool read_streams(FileHandle from, NamedStreams* streams, SystemError* error);
bool write_streams(const NamedStreams& streams, FileHandle new_file, SystemError* error);

// The parts `parts` of the security descriptor of the file `file` is open
// on, read through a handle of its own: the run's handle may lack the right.
bool security_of(FileHandle file, SECURITY_INFORMATION parts, std::vector<char>* security,
                 SystemError* error);
// The same, through `file` itself, which needs READ_CONTROL.
bool security_through(HANDLE file, SECURITY_INFORMATION parts, std::vector<char>* security,
                      SystemError* error);

#endif  // DEDUPE_IN_PLACE_METADATA_WIN32_H_
