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
#include <ntsecapi.h>
#include <fcntl.h>
#include <io.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "platform/message_text_win32.h"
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

// ---------------------------------------------------------------------------
// Which file a handle or a name is.

namespace {

bool fail_bool(SystemError* error) {
  fail_with(error);
  return false;
}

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
  } else if (GetLastError() != ERROR_ACCESS_DENIED) {
    return fail_bool(error);
  }
  return true;
}

bool identity_of_name(const char* name, FileIdentity* identity, SystemError* error) {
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
// A replacement held by its folder. Its place is found from the handle of
// the file it replaces and reached from then on through a handle of the
// folder, with names relative to it: every path and name stays UTF-16 as the
// system gave it, so a name that is not valid Unicode works too.

namespace {

// The NTSTATUS values this file tells apart.
constexpr NTSTATUS kNameNotFound = static_cast<NTSTATUS>(0xC0000034);
constexpr NTSTATUS kPathNotFound = static_cast<NTSTATUS>(0xC000003A);
constexpr NTSTATUS kDeletePending = static_cast<NTSTATUS>(0xC0000056);
constexpr NTSTATUS kNameCollision = static_cast<NTSTATUS>(0xC0000035);
constexpr NTSTATUS kNotImplemented = static_cast<NTSTATUS>(0xC0000002);
constexpr NTSTATUS kInvalidInfoClass = static_cast<NTSTATUS>(0xC0000003);
constexpr NTSTATUS kInvalidParameter = static_cast<NTSTATUS>(0xC000000D);
constexpr NTSTATUS kInvalidDeviceRequest = static_cast<NTSTATUS>(0xC0000010);
constexpr NTSTATUS kNotSupported = static_cast<NTSTATUS>(0xC00000BB);

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

bool fail_status(NTSTATUS status, SystemError* error) {
  *error = static_cast<SystemError>(RtlNtStatusToDosError(status));
  return false;
}

// Opens `name` (a path, or a name in `folder`) as NtCreateFile does. The
// name is passed as it is: no conversion, no length limit of Win32 paths.
NTSTATUS open_object(HANDLE folder, const std::wstring& name, ACCESS_MASK access, ULONG share,
                     ULONG disposition, ULONG options, PSECURITY_DESCRIPTOR security,
                     HANDLE* handle) {
  UNICODE_STRING object;
  object.Buffer = const_cast<wchar_t*>(name.data());
  object.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
  object.MaximumLength = object.Length;
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &object, OBJ_CASE_INSENSITIVE, folder, security);
  IO_STATUS_BLOCK status;
  return NtCreateFile(handle, access | SYNCHRONIZE, &attributes, &status, nullptr,
                      FILE_ATTRIBUTE_NORMAL, share, disposition,
                      options | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
}

// The path of the file `handle` is open on as the system has it now, links
// resolved, in the system's own form ("\??\C:\folder\name").
bool final_path(HANDLE handle, DWORD volume_form, std::wstring* path, SystemError* error) {
  path->assign(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetFinalPathNameByHandleW(handle, path->data(),
                                                   static_cast<DWORD>(path->size()),
                                                   FILE_NAME_NORMALIZED | volume_form);
    if (length == 0) return fail_bool(error);
    if (length < path->size()) {
      path->resize(length);
      break;
    }
    path->resize(length);  // the room needed, its NUL included
  }
  // "\\?\C:\..." is the Win32 spelling of the system's "\??\C:\...".
  if (path->rfind(L"\\\\?\\", 0) == 0) (*path)[1] = L'?';
  return true;
}

// Opens the folder that holds the file `file` is open on, and tells the
// file's name in it. A volume without a drive letter has its path in the
// system's device form only.
bool open_folder_of(HANDLE file, HANDLE* folder, std::wstring* name, SystemError* error) {
  std::wstring path;
  if (!final_path(file, VOLUME_NAME_DOS, &path, error) &&
      !final_path(file, VOLUME_NAME_NT, &path, error)) {
    return false;
  }
  const std::size_t cut = path.rfind(L'\\');
  if (cut == std::wstring::npos || cut + 1 == path.size()) {
    *error = ERROR_BAD_PATHNAME;
    return false;
  }
  *name = path.substr(cut + 1);
  // The separator stays: "\??\C:\" is the volume's root folder, "\??\C:"
  // the volume itself.
  path.resize(cut + 1);
  const NTSTATUS status = open_object(nullptr, path, FILE_TRAVERSE, kShareAll, FILE_OPEN,
                                      FILE_DIRECTORY_FILE, nullptr, folder);
  if (NT_SUCCESS(status)) return true;
  *folder = nullptr;
  return fail_status(status, error);
}

enum class Place { kOpen, kEmpty, kFailed };

// Opens the file in the place for its identity: the entry itself, not where
// a link put there would lead. kEmpty when nothing is there, or what is
// there is being deleted.
Place open_place(HANDLE folder, const std::wstring& name, HANDLE* place, SystemError* error) {
  const NTSTATUS status = open_object(folder, name, FILE_READ_ATTRIBUTES, kShareAll, FILE_OPEN,
                                      FILE_OPEN_REPARSE_POINT, nullptr, place);
  if (NT_SUCCESS(status)) return Place::kOpen;
  if (status == kNameNotFound || status == kPathNotFound || status == kDeletePending) {
    return Place::kEmpty;
  }
  fail_status(status, error);
  return Place::kFailed;
}

// The security descriptor of the file `file` is open on, the parts named by
// `parts`. Read through a handle of its own: the run's handle may lack the
// right to.
bool security_of(FileHandle file, SECURITY_INFORMATION parts, std::vector<char>* security,
                 SystemError* error) {
  const HANDLE reader = ReOpenFile(native(file), READ_CONTROL, kShareAll, 0);
  if (reader == INVALID_HANDLE_VALUE) return fail_bool(error);
  security->resize(512);
  for (;;) {
    DWORD needed = 0;
    if (GetKernelObjectSecurity(reader, parts, security->data(),
                                static_cast<DWORD>(security->size()), &needed)) {
      CloseHandle(reader);
      return true;
    }
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) break;
    security->resize(needed);
  }
  fail_with(error);
  CloseHandle(reader);
  return false;
}

// "NAME.XXXXXX": the last part of `name` and six random letters.
bool temporary_name(const char* name, std::wstring* result, SystemError* error) {
  static const wchar_t kLetters[] =
      L"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char random[6];
  if (!fill_random(random, sizeof random, error)) return false;
  const std::string full(name);
  const std::size_t cut = full.find_last_of("\\/:");
  *result = wide(cut == std::string::npos ? full : full.substr(cut + 1)) + L".";
  for (const unsigned char r : random) *result += kLetters[r % 62];
  return true;
}

// Everything the new file's handle is used for: writing, being given the old
// file's security and attributes, taking the place by a rename, and removing
// itself otherwise.
constexpr ACCESS_MASK kNewFileAccess = GENERIC_WRITE | FILE_READ_ATTRIBUTES | READ_CONTROL |
                                       WRITE_DAC | WRITE_OWNER | DELETE;

// The old file's owner and group, where this process may give them: its own
// user always, any other with the restore privilege, which administrators
// hold but have to switch on.
void keep_owner(HANDLE file, PSECURITY_DESCRIPTOR model) {
  constexpr SECURITY_INFORMATION kOwner = OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION;
  if (SetKernelObjectSecurity(file, kOwner, model)) return;
  HANDLE token = nullptr;
  if (OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) {
    TOKEN_PRIVILEGES wanted = {};
    wanted.PrivilegeCount = 1;
    wanted.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    TOKEN_PRIVILEGES before = {};
    DWORD size = 0;
    if (LookupPrivilegeValueW(nullptr, L"SeRestorePrivilege", &wanted.Privileges[0].Luid) &&
        AdjustTokenPrivileges(token, FALSE, &wanted, sizeof before, &before, &size) &&
        GetLastError() == ERROR_SUCCESS) {
      const bool kept = SetKernelObjectSecurity(file, kOwner, model);
      AdjustTokenPrivileges(token, FALSE, &before, 0, nullptr, nullptr);
      CloseHandle(token);
      if (kept) return;
    } else {
      CloseHandle(token);
    }
  }
  SetKernelObjectSecurity(file, GROUP_SECURITY_INFORMATION, model);
}

// The attributes that say who may do what with a file, or how it is shown:
// read-only, hidden, system, archive, not indexed.
bool keep_attributes(HANDLE model, HANDLE file, SystemError* error) {
  constexpr DWORD kKept = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                          FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                          FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
  FILE_BASIC_INFO from;
  FILE_BASIC_INFO to;
  if (!GetFileInformationByHandleEx(model, FileBasicInfo, &from, sizeof from) ||
      !GetFileInformationByHandleEx(file, FileBasicInfo, &to, sizeof to)) {
    return fail_bool(error);
  }
  const DWORD attributes = (to.FileAttributes & ~kKept) | (from.FileAttributes & kKept);
  if (attributes == to.FileAttributes) return true;
  FILE_BASIC_INFO change = {};  // times of 0 stay as they are
  change.FileAttributes = attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes;
  return SetFileInformationByHandle(file, FileBasicInfo, &change, sizeof change) ||
         fail_bool(error);
}

// FILE_RENAME_INFORMATION, and its later form whose first field holds flags.
struct RenameInformation {
  ULONG flags;  // ReplaceIfExists in the first byte of the older form
  HANDLE root;
  ULONG name_bytes;
  wchar_t name[1];
};
constexpr FILE_INFORMATION_CLASS kRename = static_cast<FILE_INFORMATION_CLASS>(10);
constexpr FILE_INFORMATION_CLASS kRenameEx = static_cast<FILE_INFORMATION_CLASS>(65);
constexpr ULONG kReplaceIfExists = 0x1;
constexpr ULONG kPosixSemantics = 0x2;

// Renames the file `file` is open on to `name` in `folder`, over what is
// there.
NTSTATUS rename_to(HANDLE file, HANDLE folder, const std::wstring& name,
                   FILE_INFORMATION_CLASS form, ULONG flags) {
  const std::size_t bytes = name.size() * sizeof(wchar_t);
  std::vector<char> buffer(offsetof(RenameInformation, name) + bytes + sizeof(wchar_t));
  auto* rename = reinterpret_cast<RenameInformation*>(buffer.data());
  rename->flags = flags;
  rename->root = folder;
  rename->name_bytes = static_cast<ULONG>(bytes);
  std::memcpy(rename->name, name.data(), bytes);
  IO_STATUS_BLOCK status;
  return NtSetInformationFile(file, &status, rename, static_cast<ULONG>(buffer.size()), form);
}

// Removes a file through its own handle, which needs DELETE access, and
// closes it. A read-only attribute, given by keep_metadata, would refuse.
void remove_and_close(HANDLE file) {
  FILE_DISPOSITION_INFO remove = {TRUE};
  if (!SetFileInformationByHandle(file, FileDispositionInfo, &remove, sizeof remove)) {
    FILE_BASIC_INFO plain = {};
    plain.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    SetFileInformationByHandle(file, FileBasicInfo, &plain, sizeof plain);
    SetFileInformationByHandle(file, FileDispositionInfo, &remove, sizeof remove);
  }
  CloseHandle(file);
}

}  // namespace

struct ReplacementFile::State {
  HANDLE folder = nullptr;  // holds the place
  std::wstring name;        // of the file to replace, in `folder`
  HANDLE file = INVALID_HANDLE_VALUE;  // the new file
  bool placed = false;
  // Volumes without access lists (FAT, exFAT) let everyone do everything
  // with every file: there is no security to keep.
  bool keeps_security = true;

  void drop() {
    if (file == INVALID_HANDLE_VALUE) return;
    if (placed) {
      CloseHandle(file);
    } else {
      remove_and_close(file);
    }
    file = INVALID_HANDLE_VALUE;
  }
};

ReplacementFile::ReplacementFile() : state_(new State) {}

ReplacementFile::~ReplacementFile() {
  state_->drop();
  if (state_->folder != nullptr) CloseHandle(state_->folder);
  delete state_;
}

FileHandle ReplacementFile::handle() const { return wrap(state_->file); }

ReplacementFile::Outcome ReplacementFile::create(const char* name, FileHandle original,
                                                 SystemError* error) {
  State& s = *state_;
  FileIdentity opened;
  if (!identity_of_file(original, &opened, error) ||
      !open_folder_of(native(original), &s.folder, &s.name, error)) {
    return Outcome::kFailed;
  }
  HANDLE place = nullptr;
  switch (open_place(s.folder, s.name, &place, error)) {
    case Place::kOpen:
      break;
    case Place::kEmpty:
      return Outcome::kChanged;
    case Place::kFailed:
      return Outcome::kFailed;
  }
  FileIdentity there;
  const bool known = identity_of_file(wrap(place), &there, error);
  CloseHandle(place);
  if (!known) return Outcome::kFailed;
  if (!there.is_same_file(opened)) return Outcome::kChanged;

  DWORD volume_flags = 0;
  if (GetVolumeInformationByHandleW(s.folder, nullptr, 0, nullptr, nullptr, &volume_flags,
                                    nullptr, 0)) {
    s.keeps_security = (volume_flags & FILE_PERSISTENT_ACLS) != 0;
  }

  // From its creation on the new file grants exactly what the old file's
  // access list grants, protected, so that nothing the folder hands down is
  // added to it.
  std::vector<char> model;
  SECURITY_DESCRIPTOR security;
  if (s.keeps_security) {
    if (!security_of(original, DACL_SECURITY_INFORMATION, &model, error)) {
      return Outcome::kFailed;
    }
    BOOL has_dacl = FALSE;
    BOOL defaulted = FALSE;
    PACL dacl = nullptr;
    if (!GetSecurityDescriptorDacl(model.data(), &has_dacl, &dacl, &defaulted) ||
        !InitializeSecurityDescriptor(&security, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(&security, has_dacl, dacl, FALSE) ||
        !SetSecurityDescriptorControl(&security, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
      fail_with(error);
      return Outcome::kFailed;
    }
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::wstring candidate;
    if (!temporary_name(name, &candidate, error)) return Outcome::kFailed;
    // No delete sharing: no one else renames or removes it meanwhile.
    const NTSTATUS status =
        open_object(s.folder, candidate, kNewFileAccess, kSharing, FILE_CREATE,
                    FILE_NON_DIRECTORY_FILE, s.keeps_security ? &security : nullptr,
                    &s.file);
    if (NT_SUCCESS(status)) return Outcome::kDone;
    s.file = INVALID_HANDLE_VALUE;
    if (status != kNameCollision) {
      fail_status(status, error);
      return Outcome::kFailed;
    }
  }
  *error = ERROR_FILE_EXISTS;
  return Outcome::kFailed;
}

bool ReplacementFile::keep_metadata(FileHandle original, SystemError* error) {
  const HANDLE file = state_->file;
  if (!state_->keeps_security) return keep_attributes(native(original), file, error);
  std::vector<char> model;
  if (!security_of(original,
                   OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION |
                       DACL_SECURITY_INFORMATION | LABEL_SECURITY_INFORMATION,
                   &model, error)) {
    return false;
  }
  keep_owner(file, model.data());
  // The access list as the old file has it, protected from what the folder
  // hands down or not: the descriptor's own control bits say which.
  if (!SetKernelObjectSecurity(file, DACL_SECURITY_INFORMATION, model.data())) {
    return fail_bool(error);
  }
  // An integrity label keeps lower-integrity processes from writing.
  BOOL has_label = FALSE;
  BOOL defaulted = FALSE;
  PACL label = nullptr;
  if (!GetSecurityDescriptorSacl(model.data(), &has_label, &label, &defaulted)) {
    return fail_bool(error);
  }
  if (has_label && label != nullptr &&
      !SetKernelObjectSecurity(file, LABEL_SECURITY_INFORMATION, model.data())) {
    return fail_bool(error);
  }
  return keep_attributes(native(original), file, error);
}

bool ReplacementFile::sync(SystemError* error) {
  return sync_file(wrap(state_->file), error);
}

ReplacementFile::Outcome ReplacementFile::put_in_place(const FileIdentity& expected,
                                                       SystemError* error) {
  State& s = *state_;
  HANDLE place = nullptr;
  switch (open_place(s.folder, s.name, &place, error)) {
    case Place::kOpen:
      break;
    case Place::kEmpty:
      s.drop();
      return Outcome::kChanged;
    case Place::kFailed:
      return Outcome::kFailed;
  }
  FileIdentity there;
  if (!identity_of_file(wrap(place), &there, error)) {
    CloseHandle(place);
    return Outcome::kFailed;
  }
  if (!there.is_same_version(expected)) {
    CloseHandle(place);
    s.drop();
    return Outcome::kChanged;
  }
  // Held open while the new file takes its place, the checked file can be
  // neither renamed over nor removed by anyone using the older rename,
  // which refuses a target that is open. Only the newer rename replaces an
  // open file, and systems or file systems without it take the older one,
  // once the file is let go.
  NTSTATUS status = rename_to(s.file, s.folder, s.name, kRenameEx,
                              kReplaceIfExists | kPosixSemantics);
  CloseHandle(place);
  if (status == kNotImplemented || status == kInvalidInfoClass || status == kInvalidParameter ||
      status == kInvalidDeviceRequest || status == kNotSupported) {
    status = rename_to(s.file, s.folder, s.name, kRename, TRUE);
  }
  if (!NT_SUCCESS(status)) {
    fail_status(status, error);
    return Outcome::kFailed;
  }
  // Let go at once: a handle with delete access keeps out everyone who
  // opens the file without delete sharing, as most programs do.
  s.placed = true;
  s.drop();
  return Outcome::kDone;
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
