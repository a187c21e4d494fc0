#ifndef DEDUPE_IN_PLACE_METADATA_WIN32_H_
#define DEDUPE_IN_PLACE_METADATA_WIN32_H_

// What the replacement on Windows (replacement_file_win32.cc) asks of the
// metadata copy beyond metadata.h: what must be given to the new file when
// it is created, and what can never be kept. The named streams and the
// access list given at creation are in streams_win32.h and security_win32.h.

#include <windows.h>

#include "platform/platform.h"

// Fails, with one of dedupe's own reasons (platform_win32.h), when the file
// `from` is open on is something an in-place result cannot be: held by a
// storage filter (a reparse point), offline, or with integrity streams.
bool can_keep_metadata(FileHandle from, SystemError* error);

// The attributes the new file must get when it is created, as no later
// call can give them: encryption.
bool attributes_at_creation(FileHandle from, ULONG* attributes, SystemError* error);

#endif  // DEDUPE_IN_PLACE_METADATA_WIN32_H_
