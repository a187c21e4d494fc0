#ifndef DEDUPE_IN_PLACE_METADATA_H_
#define DEDUPE_IN_PLACE_METADATA_H_

// Everything a file is besides its contents, as an in-place result must
// keep it: one implementation per platform (metadata_posix.cc,
// metadata_win32.cc), chosen by the build.

#include <string>

#include "platform/platform.h"

// What the new file was given, read back from it the moment
// `keep_metadata` is done, while no other program can reach it yet. The
// proof compares the old file with this record, never with the result: once
// the result is in the place, a change another program makes to it by name
// is that program's, and must stay.
struct MetadataRecord {
  std::string parts;  // every part the proof compares, one after another
  bool operator==(const MetadataRecord&) const = default;
};

// Gives `to`, the new file, everything `from` is besides its contents: owner
// and group, permission bits, access-control lists, extended attributes and
// file flags (on Windows the owner, the security descriptor, the attributes
// and whatever else the platform file lists). False when any of it cannot
// be kept: the new file must not grant anyone an access the old one did not,
// nor silently hold less than it. What describes or vouches for the old
// bytes alone is not copied. `*kept` receives what `to` was given.
bool keep_metadata(FileHandle from, FileHandle to, MetadataRecord* kept, SystemError* error);

// Whether `old_file` still is, besides its contents, what `keep_metadata`
// recorded in `kept`: so that a change of permissions, owner or attributes
// made to the old file meanwhile is seen even when no time stamp moved.
// `*same` is set only when the function returns true.
bool same_metadata(FileHandle old_file, const MetadataRecord& kept, bool* same,
                   SystemError* error);

#endif  // DEDUPE_IN_PLACE_METADATA_H_
