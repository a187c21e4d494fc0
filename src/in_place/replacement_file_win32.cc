// The replacement on Windows. Its place is found from the handle of the
// file it replaces and reached from then on through a handle of the folder,
// with names relative to it: every path and name stays UTF-16 as the system
// gave it, so a name that is not valid Unicode works too. The native API
// below Win32 is used where a folder handle must stand in for a path.
//
// The new file, "NAME.XXXXXX" beside the old one, is marked for deletion
// the moment it exists, and the mark is taken off only once the file is
// complete, synced, given its metadata and checked against the place, just
// before the rename puts it there. The system removes a marked file when its
// last handle closes, and it closes a process's handles however the process
// ends: Ctrl-C, Ctrl-Break, a closed console and TerminateProcess leave
// nothing. Windows lets no one else open a marked file meanwhile.
//
// What can still be left, by an end in the one call between the creation
// and the mark: an empty "NAME.XXXXXX"; between taking the mark off and the
// rename: the complete result under that name, the old file untouched in the
// place. A crash of the whole system keeps a marked file too, as far as its
// bytes reached the disk: the mark itself is not written there.
#include <windows.h>
#include <winternl.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "platform/platform_win32.h"
#include "in_place/replacement_file.h"

// Windows renames no file over one that is open without delete sharing, as
// the run's files are.
const bool ReplacementFile::kReplacesOpenFiles = false;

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

// Marks the file `file` is open on for deletion when its last handle
// closes, or takes the mark off; needs DELETE access.
bool mark_for_deletion(HANDLE file, bool remove) {
  FILE_DISPOSITION_INFO disposition = {static_cast<BOOLEAN>(remove)};
  return SetFileInformationByHandle(file, FileDispositionInfo, &disposition,
                                    sizeof disposition);
}

// Marks a file for deletion through its own handle and closes it. A
// read-only attribute, given by keep_metadata, refuses the mark: the file
// loses it first.
void remove_and_close(HANDLE file) {
  if (!mark_for_deletion(file, true)) {
    FILE_BASIC_INFO plain = {};
    plain.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    SetFileInformationByHandle(file, FileBasicInfo, &plain, sizeof plain);
    mark_for_deletion(file, true);
  }
  CloseHandle(file);
}

// Errors of a flush that mean the file system does not flush folders, or
// not through such a handle, rather than that the flush failed.
bool flushes_no_folders(DWORD error) {
  return error == ERROR_INVALID_FUNCTION || error == ERROR_NOT_SUPPORTED ||
         error == ERROR_INVALID_PARAMETER || error == ERROR_ACCESS_DENIED;
}

// Writes the folder's entries, the new name among them, to the disk where
// the system allows it: the flush needs a handle that may add files to the
// folder, which the run, having created one there, normally has. NTFS
// keeps the rename in its journal, which the flush of the renamed file
// writes out up to the rename; file systems without a journal (FAT, exFAT)
// need the folder's own flush.
bool flush_folder(HANDLE folder, SystemError* error) {
  HANDLE writable = nullptr;
  const NTSTATUS status = open_object(folder, L"", FILE_ADD_FILE, kShareAll, FILE_OPEN,
                                      FILE_DIRECTORY_FILE, nullptr, &writable);
  if (!NT_SUCCESS(status)) {
    // Not allowed: the flush of the file itself has to do.
    if (RtlNtStatusToDosError(status) == ERROR_ACCESS_DENIED) return true;
    return fail_status(status, error);
  }
  const bool flushed = FlushFileBuffers(writable) || flushes_no_folders(GetLastError()) ||
                       fail_bool(error);
  CloseHandle(writable);
  return flushed;
}

// The run's lock on the result in its place, for the rest of the run, on a
// handle of its own that asks only to read (or, denied that, to write) and
// shares everything. The new file's own handle has to go: with its right to
// delete it keeps out everyone who opens the file without delete sharing,
// as most programs do, and every other run. Taken over while that handle
// is still open, the lock passes from one to the other with no moment in
// which another run could take it.
bool hold_lock_on(HANDLE placed, HANDLE* holder, SystemError* error) {
  *holder = ReOpenFile(placed, FILE_READ_DATA, kShareAll, 0);
  if (*holder == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED) {
    *holder = ReOpenFile(placed, FILE_WRITE_DATA, kShareAll, 0);
  }
  if (*holder == INVALID_HANDLE_VALUE) return fail_bool(error);
  release_run_lock(placed);
  switch (lock_for_run(wrap(*holder), error)) {
    case RunLock::kHeld:
      return true;
    case RunLock::kInUse:  // no other run can open the file yet
      *error = ERROR_LOCK_VIOLATION;
      return false;
    case RunLock::kFailed:
      break;
  }
  return false;
}

}  // namespace

struct ReplacementFile::State {
  HANDLE folder = nullptr;  // holds the place
  std::wstring name;        // of the file to replace, in `folder`
  // The new file until it takes the place: written, given its metadata and
  // renamed through this handle.
  HANDLE file = INVALID_HANDLE_VALUE;
  // Marked for deletion: the system removes it when its last handle closes.
  bool marked = false;
  // The result in the place, open only for the run's lock.
  HANDLE placed = INVALID_HANDLE_VALUE;
  std::string left_behind;  // never: the rename itself removes the old file
  // Volumes without access lists (FAT, exFAT) let everyone do everything
  // with every file: there is no security to keep.
  bool keeps_security = true;

  // A new file that did not take the place goes at once.
  void drop() {
    if (file == INVALID_HANDLE_VALUE) return;
    if (marked) {
      CloseHandle(file);
    } else {
      remove_and_close(file);
    }
    file = INVALID_HANDLE_VALUE;
  }
  Outcome settle_in_place(SystemError* error);
};

ReplacementFile::ReplacementFile() : state_(new State) {}

ReplacementFile::~ReplacementFile() {
  state_->drop();
  if (state_->placed != INVALID_HANDLE_VALUE) CloseHandle(state_->placed);
  if (state_->folder != nullptr) CloseHandle(state_->folder);
  delete state_;
}

FileHandle ReplacementFile::handle() const { return wrap(state_->file); }

const std::string& ReplacementFile::left_behind() const { return state_->left_behind; }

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
    if (NT_SUCCESS(status)) {
      s.marked = mark_for_deletion(s.file, true);
      if (!s.marked) {
        fail_with(error);
        s.drop();
        return Outcome::kFailed;
      }
      // The run's lock from the start, as on every output it writes.
      if (lock_for_run(wrap(s.file), error) == RunLock::kFailed) {
        s.drop();
        return Outcome::kFailed;
      }
      return Outcome::kDone;
    }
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
  // The mark comes off only now, with the file complete and the place
  // checked: from here to the rename, an end of the process would leave the
  // new file under its own name.
  if (!mark_for_deletion(s.file, false)) {
    fail_with(error);
    CloseHandle(place);
    s.drop();
    return Outcome::kFailed;
  }
  s.marked = false;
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
    s.drop();
    return Outcome::kFailed;
  }
  return s.settle_in_place(error);
}

// After the rename: the result is the place's file, the old one is gone.
// The new name goes to the disk, and the run's lock moves to a handle that
// hinders no one.
ReplacementFile::Outcome ReplacementFile::State::settle_in_place(SystemError* error) {
  const HANDLE result = file;
  file = INVALID_HANDLE_VALUE;  // never to be removed now
  const bool kept = sync_file(wrap(result), error) && flush_folder(folder, error) &&
                    hold_lock_on(result, &placed, error);
  CloseHandle(result);
  return kept ? Outcome::kDone : Outcome::kFailed;
}
