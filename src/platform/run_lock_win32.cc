// The run's claim on an output on Windows: a byte-range lock.
#include <windows.h>

#include "platform/platform.h"
#include "platform/platform_win32.h"

namespace {

// The byte that stands for the run's claim: far past any data, so that no
// read or write ever meets it, and beyond the end of the file, which a lock
// may be.
OVERLAPPED run_lock_byte() {
  OVERLAPPED at = {};
  at.Offset = static_cast<DWORD>(kRunLockOffset);
  at.OffsetHigh = static_cast<DWORD>(kRunLockOffset >> 32);
  return at;
}

}  // namespace

// A lock on Windows is the handle's: another handle of the same file, even
// in this process, is refused it, and closing the handle ends it. Reading,
// writing and truncating the file through any handle go on untouched.
RunLock lock_for_run(FileHandle file, SystemError* error) {
  OVERLAPPED at = run_lock_byte();
  if (LockFileEx(native(file), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                 &at)) {
    return RunLock::kHeld;
  }
  switch (GetLastError()) {
    case ERROR_LOCK_VIOLATION:  // what a held lock answers one that may not wait
      return RunLock::kInUse;
    // A file system without byte-range locks (some network and
    // third-party ones) refuses the request itself.
    case ERROR_NOT_SUPPORTED:
    case ERROR_INVALID_FUNCTION:
      return RunLock::kHeld;
    default:
      fail_bool(error);
      return RunLock::kFailed;
  }
}

void release_run_lock(HANDLE file) {
  OVERLAPPED at = run_lock_byte();
  UnlockFileEx(file, 0, 1, 0, &at);
}
