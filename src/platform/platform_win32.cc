// The platform on Windows: handles and the Win32 API only. Bytes go through
// ReadFile and WriteFile and never through the C runtime's text mode, which
// would turn every LF of an already encoded CR LF into CR LF once more.
//
// Names and paths cross this file as UTF-8 and meet the system as UTF-16, so
// a folder whose name is not ASCII works as well as any other.
#include <windows.h>
#include <bcrypt.h>
#include <fcntl.h>
#include <io.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/platform.h"

namespace {

HANDLE native(FileHandle file) { return reinterpret_cast<HANDLE>(file); }
FileHandle wrap(HANDLE handle) { return reinterpret_cast<FileHandle>(handle); }

// Another process may read and write the run's files while it runs, and a
// file that another process holds without write sharing cannot be opened.
constexpr DWORD kSharing = FILE_SHARE_READ | FILE_SHARE_WRITE;

// One ReadFile or WriteFile moves at most this much; the loops go on from
// there.
constexpr DWORD kMaxTransfer = 1u << 30;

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
  const HANDLE handle =
      CreateFileW(wide(name).c_str(), GENERIC_READ, kSharing, nullptr,
                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return fail_with(error);
  return wrap(handle);
}

FileHandle open_for_writing(const char* name, SystemError* error) {
  // FILE_READ_ATTRIBUTES as well: the run asks the open file which file it
  // is before it empties it.
  const HANDLE handle = CreateFileW(
      wide(name).c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES, kSharing,
      nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return fail_with(error);
  if (GetLastError() != ERROR_ALREADY_EXISTS || !is_disk_file(handle)) {
    return wrap(handle);  // created by this open, or a device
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

FileHandle create_replacement_for(const char* name, std::string* path,
                                  std::string* target, SystemError* error) {
  // The final path of the file that `name` opens, links resolved: the new
  // file goes into that file's folder, so the rename never crosses volumes.
  const HANDLE existing = CreateFileW(
      wide(name).c_str(), FILE_READ_ATTRIBUTES,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (existing == INVALID_HANDLE_VALUE) return fail_with(error);
  std::wstring final_path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetFinalPathNameByHandleW(
        existing, final_path.data(), static_cast<DWORD>(final_path.size()),
        FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0) {
      fail_with(error);
      CloseHandle(existing);
      return kNoFile;
    }
    if (length < final_path.size()) {
      final_path.resize(length);
      break;
    }
    final_path.resize(length);  // the size needed, terminating NUL included
  }
  CloseHandle(existing);
  *target = narrow(final_path.data(), final_path.size());

  const std::string base(name);
  const std::size_t cut = base.find_last_of("\\/:");
  const std::string prefix = target->substr(0, target->find_last_of('\\') + 1) +
                             (cut == std::string::npos ? base : base.substr(cut + 1)) +
                             ".";
  static const char kLetters[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char random[6];
    fill_random(random, sizeof random);
    std::string candidate = prefix;
    for (const unsigned char r : random) candidate += kLetters[r % 62];
    const HANDLE handle = CreateFileW(
        wide(candidate).c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES, kSharing,
        nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
      *path = std::move(candidate);
      return wrap(handle);
    }
    if (GetLastError() != ERROR_FILE_EXISTS) return fail_with(error);
  }
  *error = ERROR_FILE_EXISTS;
  return kNoFile;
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

// What Windows keeps of a file's permissions that a new file in the same
// folder does not inherit anyway: its attributes.
bool copy_permissions(FileHandle model, FileHandle file, SystemError* error) {
  constexpr DWORD kCopied = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                            FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                            FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
  FILE_BASIC_INFO from;
  FILE_BASIC_INFO to;
  if (!GetFileInformationByHandleEx(native(model), FileBasicInfo, &from, sizeof from) ||
      !GetFileInformationByHandleEx(native(file), FileBasicInfo, &to, sizeof to)) {
    fail_with(error);
    return false;
  }
  const DWORD attributes = (to.FileAttributes & ~kCopied) | (from.FileAttributes & kCopied);
  if (attributes == to.FileAttributes) return true;
  FILE_BASIC_INFO change = {};  // times of 0 stay as they are
  change.FileAttributes = attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes;
  if (SetFileInformationByHandle(native(file), FileBasicInfo, &change, sizeof change)) {
    return true;
  }
  fail_with(error);
  return false;
}

bool replace_file(const char* source, const char* target, SystemError* error) {
  if (MoveFileExW(wide(source).c_str(), wide(target).c_str(),
                  MOVEFILE_REPLACE_EXISTING)) {
    return true;
  }
  fail_with(error);
  return false;
}

void remove_file(const char* name) { DeleteFileW(wide(name).c_str()); }

FileIdentity identity_of_file(FileHandle file) {
  const HANDLE handle = native(file);
  const DWORD type = GetFileType(handle);
  if (type == FILE_TYPE_UNKNOWN && GetLastError() != NO_ERROR) return {};
  FileIdentity identity;
  identity.known = true;
  if (type != FILE_TYPE_DISK) return identity;  // a console, a pipe, NUL
  // Only queries that need no access right to the file: a standard output
  // handed over by the caller may have been opened for writing alone.
  FILE_STANDARD_INFO standard;
  if (!GetFileInformationByHandleEx(handle, FileStandardInfo, &standard,
                                    sizeof standard)) {
    return {};
  }
  identity.regular = !standard.Directory;
  FILE_ID_INFO id;
  if (GetFileInformationByHandleEx(handle, FileIdInfo, &id, sizeof id)) {
    identity.volume = id.VolumeSerialNumber;
    static_assert(sizeof id.FileId.Identifier == 16);
    std::uint64_t halves[2];
    std::memcpy(halves, id.FileId.Identifier, sizeof halves);
    identity.file_low = halves[0];
    identity.file_high = halves[1];
    return identity;
  }
  // File systems without 128-bit ids have 64-bit ones.
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle, &info)) return {};
  identity.volume = info.dwVolumeSerialNumber;
  identity.file_low = (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
  return identity;
}

FileIdentity identity_of_name(const char* name) {
  // Attributes only: this open never conflicts with how others share the
  // file, and FILE_FLAG_BACKUP_SEMANTICS lets a folder open too.
  const HANDLE handle = CreateFileW(
      wide(name).c_str(), FILE_READ_ATTRIBUTES,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return {};
  const FileIdentity identity = identity_of_file(wrap(handle));
  CloseHandle(handle);
  return identity;
}

std::string error_text(SystemError error) {
  wchar_t text[512];
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      static_cast<DWORD>(error), 0, text, sizeof text / sizeof text[0], nullptr);
  if (length == 0) return "error " + std::to_string(error);
  std::string line = narrow(text, length);
  // One line: the system's text ends in CR LF and may break lines within.
  for (char& c : line) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line;
}

void fill_random(void* bytes, std::size_t size) {
  auto* out = static_cast<unsigned char*>(bytes);
  while (size > 0) {
    const ULONG chunk = size < kMaxTransfer ? static_cast<ULONG>(size) : kMaxTransfer;
    // Without a random source the secret cannot be kept; carrying on with a
    // guessable one would be worse than stopping.
    if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, out, chunk,
                                        BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
      std::abort();
    }
    out += chunk;
    size -= chunk;
  }
}

// Large pages on Windows must be locked in memory, which needs a privilege
// that ordinary accounts lack; the run uses small pages there.
void prefer_large_pages(void*, std::size_t) {}
