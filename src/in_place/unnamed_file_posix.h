#ifndef DEDUPE_IN_PLACE_UNNAMED_FILE_POSIX_H_
#define DEDUPE_IN_PLACE_UNNAMED_FILE_POSIX_H_

// The new file without a name (O_TMPFILE): a run killed by any signal
// before it is named leaves nothing, since the system removes a file that
// no name holds once its last descriptor closes.

#include <string>

#include "platform/platform.h"

// Creates an unnamed file in `folder`, granting no one any access, that
// can be named once complete. kNoFile with `*error` 0 where the file system
// (or the system) cannot make such files, or not ones the run could name:
// the run then makes a named file instead.
FileHandle create_unnamed(int folder, SystemError* error);

// Gives the unnamed file `fd` the name `name` in `folder`.
bool name_unnamed(int fd, int folder, const std::string& name);

#endif  // DEDUPE_IN_PLACE_UNNAMED_FILE_POSIX_H_
