#ifndef DEDUPE_IN_PLACE_HANDLE_WIN32_H_
#define DEDUPE_IN_PLACE_HANDLE_WIN32_H_

// Handles of their own for the metadata files (metadata_win32.cc,
// security_win32.cc, extended_attributes_win32.cc, streams_win32.cc),
// opened from the run's handles: the run's handle of the old file may lack
// the rights.

#include <windows.h>

#include "in_place/place_win32.h"
#include "platform/platform_win32.h"

// A new handle of the file `file` is open on, with `access`, sharing
// everything so that it hinders no one.
inline HANDLE reopen(FileHandle file, ACCESS_MASK access, SystemError* error) {
  const HANDLE handle = ReOpenFile(native(file), access, kShareAll, 0);
  if (handle == INVALID_HANDLE_VALUE) fail_with(error);
  return handle;
}

// Closes its handle when it goes.
class Handle {
 public:
  explicit Handle(HANDLE handle) : handle_(handle) {}
  ~Handle() {
    if (ok()) CloseHandle(handle_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  bool ok() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

#endif  // DEDUPE_IN_PLACE_HANDLE_WIN32_H_
