#ifndef DEDUPE_PLATFORM_PLATFORM_POSIX_H_
#define DEDUPE_PLATFORM_PLATFORM_POSIX_H_

// What the POSIX files of the platform share beyond platform.h: the
// replacement (in_place/replacement_file_posix.cc) meets the same system calls.

#include <sys/stat.h>

#include <cerrno>

#include "platform/platform.h"

inline int descriptor(FileHandle file) { return static_cast<int>(file); }

// Records a failed call's error for the caller and returns `result`, what
// the failing function returns: false, kNoFile, ...
template <typename Result>
Result failed(SystemError* error, Result result, int code = errno) {
  *error = code;
  return result;
}

// An open that a signal interrupted is tried again; the descriptor is never
// inherited by a program started meanwhile.
int open_retrying(int folder, const char* name, int flags, mode_t mode = 0);

// Which file `st` describes.
FileIdentity identity_from(const struct stat& st);

// Whether another open file holds a run's claim on the file open on `fd`
// (lock_for_run), asked without taking one. False when it cannot be asked.
bool claimed_by_another_run(int fd, bool* claimed);

// What the file open on `fd` is now, asked of the file system itself: a
// network or user-space file system may otherwise answer from what its
// client last heard, blind to a change made through another name.
bool fresh_stat(int fd, struct stat* st);

#endif  // DEDUPE_PLATFORM_PLATFORM_POSIX_H_
