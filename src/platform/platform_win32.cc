// The platform on Windows: handles and the Win32 API, and the native API
// below it where a folder handle must stand in for a path. Bytes go through
// ReadFile and WriteFile and never through the C runtime's text mode, which
// would turn every LF of an already encoded CR LF into CR LF once more.
//
// The run's file names cross this file as UTF-8 and meet the system as
// UTF-16, so a folder whose name is not ASCII works as well as any other.
// Paths the system hands back (where a replacement goes) stay UTF-16.
#include <windows.h>
#include <winternl.h>
#include <bcrypt.h>
#include <winioctl.h>
#include <ntsecapi.h>
#include <fcntl.h>
#include <io.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "messages/messages.h"
#include "platform/message_text_win32.h"
#include "platform/platform.h"
#include "platform/platform_win32.h"

namespace {

// One ReadFile or WriteFile moves at most this much; the loops go on from
// there.
constexpr DWORD kMaxTransfer = 1u << 30;

}  // namespace

std::wstring wide(const std::string& text) {
  if (text.empty()) return {};
  const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(),
                                       static_cast<int>(text.size()), nullptr, 0);
  std::wstring result(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                      result.data(), size);
  return result;
}

std::string narrow(const wchar_t* text, std::size_t length) {
  if (length == 0) return {};
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length),
                                       nullptr, 0, nullptr, nullptr);
  std::string result(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), result.data(),
                      size, nullptr, nullptr);
  return result;
}

FileHandle fail_with(SystemError* error) {
  *error = static_cast<SystemError>(GetLastError());
  return kNoFile;
}

bool fail_bool(SystemError* error) {
  fail_with(error);
  return false;
}

bool fail_status(NTSTATUS status, SystemError* error) {
  *error = static_cast<SystemError>(RtlNtStatusToDosError(status));
  return false;
}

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

// ---------------------------------------------------------------------------
// Which file a handle or a name is.

namespace {

// The file within its volume. Systems that know 128-bit ids give them to
// every handle alike; those that do not (before Windows 8) give the 64-bit
// index instead, again to every handle: two handles of one file never get
// their ids in different forms. The 128-bit query needs no access right, so
// a standard output opened for writing alone still tells which file it is.
bool file_id(HANDLE handle, FileIdentity* identity, SystemError* error) {
  FILE_ID_INFO id;
  if (GetFileInformationByHandleEx(handle, FileIdInfo, &id, sizeof id)) {
    identity->volume = id.VolumeSerialNumber;
    static_assert(sizeof id.FileId.Identifier == 16);
    std::uint64_t halves[2];
    std::memcpy(halves, id.FileId.Identifier, sizeof halves);
    identity->file_low = halves[0];
    identity->file_high = halves[1];
    return true;
  }
  const DWORD failure = GetLastError();
  if (failure != ERROR_INVALID_PARAMETER && failure != ERROR_NOT_SUPPORTED &&
      failure != ERROR_INVALID_FUNCTION) {
    *error = static_cast<SystemError>(failure);
    return false;
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle, &info)) return fail_bool(error);
  identity->volume = info.dwVolumeSerialNumber;
  identity->file_low = (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
  return true;
}

// Opening a name for its identity: no access to the contents, every sharing
// mode allowed so that no one else is kept out, links followed, and a folder
// opens too.
HANDLE open_for_identity(const std::wstring& name, DWORD access) {
  return CreateFileW(name.c_str(), access,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                     OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

}  // namespace

bool identity_of_file(FileHandle file, FileIdentity* identity, SystemError* error) {
  *identity = {};
  const HANDLE handle = native(file);
  // A process started without standard output has the null handle there:
  // it is no file, and the summary's write to it fails with its own message.
  if (handle == nullptr) {
    identity->kind = FileIdentity::Kind::kOther;
    return true;
  }
  SetLastError(NO_ERROR);  // FILE_TYPE_UNKNOWN is a failure only with an error
  const DWORD type = GetFileType(handle);
  if (type == FILE_TYPE_UNKNOWN && GetLastError() != NO_ERROR) return fail_bool(error);
  if (type != FILE_TYPE_DISK) {  // a console, a pipe, NUL
    identity->kind = FileIdentity::Kind::kOther;
    return true;
  }
  // A disk or a volume opened by its device name is a disk file to this
  // query too, and is guarded like one: it holds data.
  FILE_STANDARD_INFO standard;
  if (!GetFileInformationByHandleEx(handle, FileStandardInfo, &standard, sizeof standard)) {
    return fail_bool(error);
  }
  if (!file_id(handle, identity, error)) return false;
  identity->kind = standard.Directory ? FileIdentity::Kind::kOther : FileIdentity::Kind::kRegular;
  identity->size = static_cast<std::uint64_t>(standard.EndOfFile.QuadPart);
  // The modification time needs the right to read attributes, which every
  // handle the run opens itself has; one handed over for writing alone (a
  // standard output) has none and is only ever compared as a file.
  FILE_BASIC_INFO basic;
  if (GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic)) {
    identity->modified = basic.LastWriteTime.QuadPart;
    identity->changed = basic.ChangeTime.QuadPart;
  } else if (GetLastError() != ERROR_ACCESS_DENIED) {
    return fail_bool(error);
  }
  return true;
}

bool identity_of_target(const char* name, FileIdentity* identity, SystemError* error) {
  *identity = {};
  const std::wstring path = wide(name);
  HANDLE handle = open_for_identity(path, FILE_READ_ATTRIBUTES);
  // Denied the attributes, a file still answers which file it is to an open
  // that asks for no access at all.
  if (handle == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED) {
    handle = open_for_identity(path, 0);
  }
  if (handle == INVALID_HANDLE_VALUE) {
    switch (GetLastError()) {
      // No file there, a link to nowhere, or links that lead in a circle:
      // every open of the name fails alike.
      case ERROR_FILE_NOT_FOUND:
      case ERROR_PATH_NOT_FOUND:
      case ERROR_CANT_RESOLVE_FILENAME:
      // Refused even to an open that asks for nothing: a name being
      // deleted. Every later open of it is refused alike, the run's too,
      // which ask for more.
      case ERROR_ACCESS_DENIED:
        return true;
      default:
        return fail_bool(error);
    }
  }
  const bool known = identity_of_file(wrap(handle), identity, error);
  CloseHandle(handle);
  return known;
}

// ---------------------------------------------------------------------------
// Messages, error texts and randomness.

void write_message(FileHandle standard_error, std::string_view line) {
  const HANDLE handle = native(standard_error);
  wchar_t text[kMessageBytes];
  const std::size_t units = message_in_utf16(line, text);
  DWORD mode = 0;
  DWORD written = 0;
  if (GetConsoleMode(handle, &mode) &&
      WriteConsoleW(handle, text, static_cast<DWORD>(units), &written, nullptr)) {
    return;
  }
  // A file or a pipe in place of the console holds the console's code page,
  // or the OEM code page of a process that has no console.
  UINT code_page = GetConsoleOutputCP();
  if (code_page == 0) code_page = GetOEMCP();
  char bytes[kMessageCodePageBytes];
  const std::size_t size = utf16_in_code_page(text, units, code_page, bytes);
  SystemError ignored = 0;
  if (size > 0) {
    write_file(standard_error, bytes, size, &ignored);
  } else {  // a code page the system cannot convert to: the bytes as they are
    write_file(standard_error, line.data(), line.size(), &ignored);
  }
}

std::string error_text(SystemError error) {
  switch (error) {
    case kCannotKeepReparsePoint:
      return "held by a storage filter (a reparse point), which an in-place result "
             "cannot keep";
    case kCannotKeepOffline:
      return "its contents are offline, which an in-place result cannot keep";
    case kCannotKeepIntegrity:
      return "it has integrity streams, which an in-place result cannot keep";
    case kCannotEncrypt:
      return "encrypted, but a new file cannot be encrypted here";
    case kWouldEncrypt:
      return "not encrypted, but its folder encrypts every new file";
    case kCannotShareEncryption:
      return "encrypted for other users too, which a new file cannot be";
    default:
      break;
  }
  wchar_t text[512];
  const auto text_in = [&](LANGID language) {
    return FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                          static_cast<DWORD>(error), language, text,
                          sizeof text / sizeof text[0], nullptr);
  };
  // A system without its English texts still has its own.
  DWORD length = text_in(error_text_language());
  if (length == 0 && error_text_language() != 0) length = text_in(0);
  if (length == 0) {
    // TRANSLATORS: the reason when the system has no text for its error code.
    return format_message(translated(N_("error %s")), {std::to_string(error)});
  }
  std::string line = narrow(text, length);
  // One line: the system's text ends in CR LF and may break lines within.
  for (char& c : line) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line;
}

bool fill_random(void* bytes, std::size_t size, SystemError* error) {
  auto* out = static_cast<unsigned char*>(bytes);
  while (size > 0) {
    const ULONG chunk = size < kMaxTransfer ? static_cast<ULONG>(size) : kMaxTransfer;
    const NTSTATUS status =
        BCryptGenRandom(nullptr, out, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    // The older interface to the same generator, for systems where the
    // cryptography provider is not available (some sandboxes).
    if (!BCRYPT_SUCCESS(status) && !RtlGenRandom(out, chunk)) return fail_status(status, error);
    out += chunk;
    size -= chunk;
  }
  return true;
}

// Large pages on Windows must be locked in memory, which needs a privilege
// that ordinary accounts lack; the run uses small pages there.
void prefer_large_pages(void*, std::size_t) {}
