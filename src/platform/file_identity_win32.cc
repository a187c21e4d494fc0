// Which file a handle or a name is, on Windows: the volume's serial number
// and the file's id within it.
#include <windows.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "platform/platform.h"
#include "platform/platform_win32.h"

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
  identity->links = standard.NumberOfLinks;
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
