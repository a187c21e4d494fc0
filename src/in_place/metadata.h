#ifndef DEDUPE_IN_PLACE_METADATA_H_
#define DEDUPE_IN_PLACE_METADATA_H_

// Everything a file is besides its contents, as an in-place result must
// keep it: one implementation per platform (metadata_posix.cc,
// metadata_win32.cc), chosen by the build.

#include "platform/platform.h"

// Gives `to`, the new file, everything `from` is besides its contents: owner
// and group, permission bits, access-control lists, extended attributes and
// file flags (on Windows the owner, the security descriptor, the attributes
// and whatever else the platform file lists). False when any of it cannot
// be kept: the new file must not grant anyone an access the old one did not,
// nor silently hold less than it. What describes or vouches for the old
// bytes alone is not copied.
bool keep_metadata(FileHandle from, FileHandle to, SystemError* error);

// Whether `old_file` still is, besides its contents, what `keep_metadata`
// gave `new_file`: so that a change of permissions, owner or attributes made
// to the old file meanwhile is seen even when no time stamp moved. `*same`
// is set only when the function returns true.
bool same_metadata(FileHandle old_file, FileHandle new_file, bool* same, SystemError* error);

#endif  // DEDUPE_IN_PLACE_METADATA_H_
