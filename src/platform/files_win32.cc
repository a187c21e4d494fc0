// Files on Windows: opened, read, written, cut back and synced through
// handles and the Win32 API. Bytes go through ReadFile and WriteFile and
// never through the C runtime's text mode, which would turn every LF of an
// already encoded CR LF into CR LF once more.
#include <windows.h>
#include <winioctl.h>
#include <fcntl.h>
#include <io.h>

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"
#include "platform/platform_win32.h"

namespace {

bool is_disk_file(HANDLE handle) {
  return GetFileType(handle) == FILE_TYPE_DISK;
}

// The handle of a standard stream, or NULL when the process has none: every
// write to NULL fails ("The handle is invalid"), so a summary printed with no
// standard output is a failure, as on any other platform. INVALID_HANDLE_VALUE
// is kNoFile, which the writer would take for "not open" and report without
// a reason.
FileHandle standard_handle(DWORD which) {
  const HANDLE handle = GetStdHandle(which);
  return handle == INVALID_HANDLE_VALUE ? 0 : wrap(handle);
}

}  // namespace

void prepare_process() {
  // Files on Windows never take over the place of a closed standard stream,
  // and writing to a pipe without a reader fails with an error rather than a
  // signal, so the run needs nothing from the process beyond this: the C
  // runtime is never used for the run's bytes, but should anything reach a
  // standard stream through it, it passes in binary mode too.
  const DWORD streams[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  for (int fd = 0; fd < 3; ++fd) {
    const HANDLE handle = GetStdHandle(streams[fd]);
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE) {
      _setmode(fd, _O_BINARY);
    }
  }
}

FileHandle standard_output_handle() { return standard_handle(STD_OUTPUT_HANDLE); }
FileHandle standard_error_handle() { return standard_handle(STD_ERROR_HANDLE); }

FileHandle open_for_reading(const char* name, SystemError* error) {
  // Without FILE_FLAG_BACKUP_SEMANTICS a folder does not open at all.
  // Sharing delete as well: another run that reads the same file, or an
  // in-place run's own handle on its input, never stops a replacement of
  // it; the run that replaces proves the bytes it read.
  const HANDLE handle =
      CreateFileW(wide(name).c_str(), GENERIC_READ, kSharing | FILE_SHARE_DELETE, nullptr,
                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return fail_with(error);
  return wrap(handle);
}

FileHandle open_for_writing(const char* name, Create create, SystemError* error) {
  // FILE_READ_ATTRIBUTES as well: the run asks the open file which file it
  // is before it empties it.
  const HANDLE handle = CreateFileW(
      wide(name).c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES, kSharing,
      nullptr, create == Create::kYes ? OPEN_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
      nullptr);
  if (handle == INVALID_HANDLE_VALUE) return fail_with(error);
  const bool existed = create == Create::kNo || GetLastError() == ERROR_ALREADY_EXISTS;
  if (!existed || !is_disk_file(handle)) {
    return wrap(handle);  // created by this open, or a device
  }
  // A disk whose medium is write-protected is what grants write to nobody
  // here: written to, it would fail part way or not at all. A file is no
  // disk and answers that it cannot tell.
  DWORD ignored = 0;
  if (!DeviceIoControl(handle, IOCTL_DISK_IS_WRITABLE, nullptr, 0, nullptr, 0, &ignored,
                       nullptr) &&
      GetLastError() == ERROR_WRITE_PROTECT) {
    CloseHandle(handle);
    *error = ERROR_WRITE_PROTECT;
    return kNoFile;
  }
  // Windows itself refuses a read-only file here, but a process that may
  // override that (an administrator's backup rights, or Wine run as root)
  // gets it: the attribute is checked on the open file itself.
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle, &info)) {
    fail_with(error);
    CloseHandle(handle);
    return kNoFile;
  }
  if (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) {
    CloseHandle(handle);
    *error = ERROR_ACCESS_DENIED;
    return kNoFile;
  }
  return wrap(handle);
}

// Windows keeps one copy of a file's bytes for every handle of it.
void forget_cached_bytes(FileHandle) {}

// Windows keeps other writers off through the input's sharing, and its own
// handle of the file to be replaced must be one that may write it, as
// before.
FileHandle open_for_replacing(const char* name, SystemError* error) {
  return open_for_writing(name, Create::kNo, error);
}

bool close_file(FileHandle file, SystemError* error) {
  if (CloseHandle(native(file))) return true;
  fail_with(error);
  return false;
}

std::int64_t read_file(FileHandle file, char* buffer, std::size_t size,
                       SystemError* error) {
  const DWORD wanted = size < kMaxTransfer ? static_cast<DWORD>(size) : kMaxTransfer;
  DWORD got = 0;
  if (ReadFile(native(file), buffer, wanted, &got, nullptr)) return got;
  // A pipe whose writer has gone is at its end, not broken.
  if (GetLastError() == ERROR_BROKEN_PIPE) return 0;
  fail_with(error);
  return -1;
}

std::int64_t read_file_at(FileHandle file, std::uint64_t offset, char* buffer,
                          std::size_t size, SystemError* error) {
  const DWORD wanted = size < kMaxTransfer ? static_cast<DWORD>(size) : kMaxTransfer;
  // From `offset` on; on a handle opened for synchronous use the position
  // still moves, so it is put back where it was.
  LARGE_INTEGER here = {};
  if (!SetFilePointerEx(native(file), here, &here, FILE_CURRENT)) return fail_with(error);
  OVERLAPPED at = {};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  const bool read = ReadFile(native(file), buffer, wanted, &got, &at) != FALSE;
  const DWORD failure = GetLastError();
  SetFilePointerEx(native(file), here, nullptr, FILE_BEGIN);
  if (read) return got;
  if (failure == ERROR_HANDLE_EOF) return 0;
  *error = static_cast<SystemError>(failure);
  return -1;
}

std::size_t write_file(FileHandle file, const char* bytes, std::size_t size,
                       SystemError* error) {
  std::size_t done = 0;
  while (done < size) {
    const std::size_t left = size - done;
    const DWORD chunk = left < kMaxTransfer ? static_cast<DWORD>(left) : kMaxTransfer;
    DWORD written = 0;
    if (!WriteFile(native(file), bytes + done, chunk, &written, nullptr)) {
      fail_with(error);
      break;
    }
    if (written == 0) {
      *error = ERROR_WRITE_FAULT;
      break;
    }
    done += written;
  }
  return done;
}

bool truncate_file(FileHandle file, std::uint64_t length, SystemError* error) {
  LARGE_INTEGER at;
  at.QuadPart = static_cast<LONGLONG>(length);
  if (SetFilePointerEx(native(file), at, nullptr, FILE_BEGIN) &&
      SetEndOfFile(native(file))) {
    return true;
  }
  fail_with(error);
  return false;
}

bool sync_file(FileHandle file, SystemError* error) {
  if (FlushFileBuffers(native(file))) return true;
  fail_with(error);
  return false;
}
