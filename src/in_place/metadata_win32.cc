// What a file is besides its contents on Windows: its owner, group, access
// list and integrity label, its attributes, encryption and compression, its
// named streams and its extended attributes. What cannot be kept is refused
// before anything is replaced, never dropped.
//
// Everything is read through handles of their own, opened from the run's
// handles: the run's handle of the old file may lack the rights.
#include <windows.h>
#include <winioctl.h>
#include <winternl.h>
#include <winefs.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "in_place/metadata.h"
#include "in_place/metadata_win32.h"
#include "in_place/place_win32.h"
#include "platform/platform_win32.h"

extern "C" {
NTSTATUS NTAPI NtQueryEaFile(HANDLE file, PIO_STATUS_BLOCK status, PVOID buffer, ULONG length,
                             BOOLEAN single, PVOID names, ULONG names_length, PULONG index,
                             BOOLEAN restart);
NTSTATUS NTAPI NtSetEaFile(HANDLE file, PIO_STATUS_BLOCK status, PVOID buffer, ULONG length);
}

namespace {

constexpr NTSTATUS kBufferOverflow = static_cast<NTSTATUS>(0x80000005);
constexpr NTSTATUS kBufferTooSmall = static_cast<NTSTATUS>(0xC0000023);
constexpr NTSTATUS kNoEasOnFile = static_cast<NTSTATUS>(0xC0000052);
constexpr NTSTATUS kEasNotSupported = static_cast<NTSTATUS>(0xC000004F);
constexpr NTSTATUS kNoMoreEas = static_cast<NTSTATUS>(0x80000012);

constexpr DWORD kIntegrityStream = 0x00008000;
constexpr DWORD kNoScrubData = 0x00020000;
constexpr DWORD kPinned = 0x00080000;
constexpr DWORD kUnpinned = 0x00100000;
constexpr DWORD kRecallOnDataAccess = 0x00400000;

// The attributes set through the file's basic information: who may do what
// with it, how it is shown, kept and indexed.
constexpr DWORD kPlainAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                                   FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                                   FILE_ATTRIBUTE_NOT_CONTENT_INDEXED |
                                   FILE_ATTRIBUTE_TEMPORARY | kNoScrubData | kPinned | kUnpinned;
// Everything a result carries and the proof compares: those, and what is
// given at creation or by a request of its own.
constexpr DWORD kKeptAttributes = kPlainAttributes | FILE_ATTRIBUTE_ENCRYPTED |
                                  FILE_ATTRIBUTE_COMPRESSED | FILE_ATTRIBUTE_SPARSE_FILE;

// A new handle of the file `file` is open on, with `access`, sharing
// everything so that it hinders no one.
HANDLE reopen(FileHandle file, ACCESS_MASK access, SystemError* error) {
  const HANDLE handle = ReOpenFile(native(file), access, kShareAll, 0);
  if (handle == INVALID_HANDLE_VALUE) fail_with(error);
  return handle;
}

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

bool attributes_of(HANDLE file, DWORD* attributes, SystemError* error) {
  FILE_BASIC_INFO basic;
  if (!GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic)) {
    return fail_bool(error);
  }
  *attributes = basic.FileAttributes;
  return true;
}

// Volumes without access lists (FAT, exFAT) let everyone do everything
// with every file: there is no security to keep.
bool keeps_security(HANDLE file) {
  DWORD flags = 0;
  return !GetVolumeInformationByHandleW(file, nullptr, 0, nullptr, nullptr, &flags, nullptr,
                                        0) ||
         (flags & FILE_PERSISTENT_ACLS) != 0;
}

// ---------------------------------------------------------------------------
// The security descriptor.

constexpr SECURITY_INFORMATION kOwner = OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION;
constexpr SECURITY_INFORMATION kSecurity =
    kOwner | DACL_SECURITY_INFORMATION | LABEL_SECURITY_INFORMATION;

}  // namespace

bool security_of(FileHandle file, SECURITY_INFORMATION parts, std::vector<char>* security,
                 SystemError* error) {
  const Handle reader(reopen(file, READ_CONTROL, error));
  return reader.ok() && security_through(reader.get(), parts, security, error);
}

bool security_through(HANDLE file, SECURITY_INFORMATION parts, std::vector<char>* security,
                      SystemError* error) {
  security->resize(512);
  for (;;) {
    DWORD needed = 0;
    if (GetKernelObjectSecurity(file, parts, security->data(),
                                static_cast<DWORD>(security->size()), &needed)) {
      return true;
    }
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return fail_bool(error);
    security->resize(needed);
  }
}

namespace {

// The old file's owner and group, where this process may give them: its
// own user always, any other with the restore privilege, which
// administrators hold but have to switch on. A result owned by anyone else
// would hand its owner the right to rewrite its access list: without the
// owner, nothing is replaced.
bool keep_owner(HANDLE file, PSECURITY_DESCRIPTOR model, SystemError* error) {
  if (SetKernelObjectSecurity(file, kOwner, model)) return true;
  const SystemError refused = static_cast<SystemError>(GetLastError());
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) {
    *error = refused;
    return false;
  }
  TOKEN_PRIVILEGES wanted = {};
  wanted.PrivilegeCount = 1;
  wanted.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  TOKEN_PRIVILEGES before = {};
  DWORD size = 0;
  bool kept = false;
  if (LookupPrivilegeValueW(nullptr, L"SeRestorePrivilege", &wanted.Privileges[0].Luid) &&
      AdjustTokenPrivileges(token, FALSE, &wanted, sizeof before, &before, &size) &&
      GetLastError() == ERROR_SUCCESS) {
    kept = SetKernelObjectSecurity(file, kOwner, model);
    AdjustTokenPrivileges(token, FALSE, &before, 0, nullptr, nullptr);
  }
  CloseHandle(token);
  if (!kept) *error = refused;
  return kept;
}

bool keep_security(FileHandle from, HANDLE to, SystemError* error) {
  std::vector<char> model;
  if (!security_of(from, kSecurity, &model, error) || !keep_owner(to, model.data(), error)) return false;
  // The access list as the old file has it, protected from what the folder
  // hands down or not: the descriptor's own control bits say which.
  if (!SetKernelObjectSecurity(to, DACL_SECURITY_INFORMATION, model.data())) {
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
      !SetKernelObjectSecurity(to, LABEL_SECURITY_INFORMATION, model.data())) {
    return fail_bool(error);
  }
  return true;
}

// The parts of a descriptor that grant or deny, as comparable bytes.
std::string security_summary(PSECURITY_DESCRIPTOR security) {
  std::string summary;
  const auto add = [&summary](const void* bytes, std::size_t size) {
    summary.append(std::to_string(size)).append(":");
    if (bytes != nullptr) summary.append(static_cast<const char*>(bytes), size);
  };
  PSID owner = nullptr;
  PSID group = nullptr;
  BOOL defaulted = FALSE;
  GetSecurityDescriptorOwner(security, &owner, &defaulted);
  GetSecurityDescriptorGroup(security, &group, &defaulted);
  add(owner, owner != nullptr ? GetLengthSid(owner) : 0);
  add(group, group != nullptr ? GetLengthSid(group) : 0);
  for (const bool label : {false, true}) {
    BOOL present = FALSE;
    PACL acl = nullptr;
    if (label) {
      GetSecurityDescriptorSacl(security, &present, &acl, &defaulted);
    } else {
      GetSecurityDescriptorDacl(security, &present, &acl, &defaulted);
    }
    summary += present ? "+" : "-";
    add(acl, present && acl != nullptr ? acl->AclSize : 0);
  }
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(security, &control, &revision);
  summary += (control & SE_DACL_PROTECTED) ? "P" : "-";
  return summary;
}

// ---------------------------------------------------------------------------
// Extended attributes.

// The extended attributes of `file` as the system lists them; empty where
// the file has none, or its file system keeps none.
bool extended_attributes_of(HANDLE file, std::vector<char>* list, SystemError* error) {
  list->assign(4096, '\0');
  for (;;) {
    IO_STATUS_BLOCK status = {};
    const NTSTATUS got = NtQueryEaFile(file, &status, list->data(),
                                       static_cast<ULONG>(list->size()), FALSE, nullptr, 0,
                                       nullptr, TRUE);
    if (got == kNoEasOnFile || got == kEasNotSupported || got == kNoMoreEas ||
        got == kNotImplemented || got == kInvalidDeviceRequest || got == kNotSupported) {
      list->clear();
      return true;
    }
    if (got == kBufferOverflow || got == kBufferTooSmall) {
      // One call lists them all or fails; a file holds at most 64 KiB of them.
      if (list->size() >= (std::size_t{1} << 17)) return fail_status(got, error);
      list->resize(list->size() * 2);
      continue;
    }
    if (!NT_SUCCESS(got)) return fail_status(got, error);
    break;
  }
  // The chain as it came, without the attributes of the old bytes: those
  // whose names start "$KERNEL." only the system sets, and it drops them
  // itself when the file is written (what it found when it checked the
  // bytes); put on new bytes they would lie. Kept in name order.
  std::vector<std::pair<std::string, std::string>> kept;
  for (std::size_t at = 0; at < list->size();) {
    const auto* ea = reinterpret_cast<const FILE_FULL_EA_INFORMATION*>(list->data() + at);
    const std::string name(ea->EaName, ea->EaNameLength);
    std::string upper = name;
    for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    if (upper.rfind("$KERNEL.", 0) != 0) {
      const std::size_t size = offsetof(FILE_FULL_EA_INFORMATION, EaName) +
                               ea->EaNameLength + 1 + ea->EaValueLength;
      kept.emplace_back(upper, std::string(list->data() + at, size));
    }
    if (ea->NextEntryOffset == 0) break;
    at += ea->NextEntryOffset;
  }
  std::sort(kept.begin(), kept.end());
  list->clear();
  for (std::size_t i = 0; i < kept.size(); ++i) {
    // Each entry starts on a 4-byte boundary, and says where the next one is.
    const std::size_t start = list->size();
    list->insert(list->end(), kept[i].second.begin(), kept[i].second.end());
    while (list->size() % 4 != 0) list->push_back('\0');
    auto* ea = reinterpret_cast<FILE_FULL_EA_INFORMATION*>(list->data() + start);
    ea->NextEntryOffset = i + 1 < kept.size() ? static_cast<ULONG>(list->size() - start) : 0;
  }
  return true;
}

bool keep_extended_attributes(FileHandle from, HANDLE to, SystemError* error) {
  const Handle reader(reopen(from, FILE_READ_EA, error));
  std::vector<char> list;
  if (!reader.ok() || !extended_attributes_of(reader.get(), &list, error)) return false;
  if (list.empty()) return true;
  IO_STATUS_BLOCK status = {};
  const NTSTATUS set =
      NtSetEaFile(to, &status, list.data(), static_cast<ULONG>(list.size()));
  return NT_SUCCESS(set) || fail_status(set, error);
}

// ---------------------------------------------------------------------------
// Named streams: everything but the file's contents, its unnamed stream,
// Zone.Identifier (where the file came from) among them.

using Streams = NamedStreams;

bool read_all(HANDLE stream, std::string* bytes, SystemError* error) {
  bytes->clear();
  char buffer[65536];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(stream, buffer, sizeof buffer, &got, nullptr)) return fail_bool(error);
    if (got == 0) return true;
    bytes->append(buffer, got);
  }
}

// The names of the named data streams of `file` (":NAME:$DATA"), and with
// `contents` their bytes, or else their sizes.
bool streams_of(HANDLE file, bool contents, Streams* streams, SystemError* error) {
  streams->clear();
  std::vector<char> info(4096);
  while (!GetFileInformationByHandleEx(file, FileStreamInfo, info.data(),
                                       static_cast<DWORD>(info.size()))) {
    const DWORD failure = GetLastError();
    // No streams at all (a file system without them), or a list that needs
    // more room.
    if (failure == ERROR_HANDLE_EOF || failure == ERROR_INVALID_PARAMETER ||
        failure == ERROR_NOT_SUPPORTED || failure == ERROR_INVALID_FUNCTION) {
      return true;
    }
    if (failure != ERROR_MORE_DATA || info.size() >= (std::size_t{1} << 24)) {
      return fail_bool(error);
    }
    info.resize(info.size() * 4);
  }
  for (std::size_t at = 0;;) {
    const auto* stream = reinterpret_cast<const FILE_STREAM_INFO*>(info.data() + at);
    const std::wstring name(stream->StreamName, stream->StreamNameLength / sizeof(wchar_t));
    if (!name.empty() && name != L"::$DATA") {
      streams->emplace_back(name, std::to_string(stream->StreamSize.QuadPart));
    }
    if (stream->NextEntryOffset == 0) break;
    at += stream->NextEntryOffset;
  }
  std::sort(streams->begin(), streams->end());
  if (!contents) return true;
  for (auto& [name, bytes] : *streams) {
    HANDLE stream = nullptr;
    const NTSTATUS status = open_object(file, name, FILE_READ_DATA, kShareAll, FILE_OPEN,
                                        FILE_NON_DIRECTORY_FILE | FILE_SEQUENTIAL_ONLY, nullptr,
                                        &stream);
    if (!NT_SUCCESS(status)) return fail_status(status, error);
    const bool read = read_all(stream, &bytes, error);
    CloseHandle(stream);
    if (!read) return false;
  }
  return true;
}

}  // namespace

bool read_streams(FileHandle from, NamedStreams* streams, SystemError* error) {
  const Handle reader(reopen(from, FILE_READ_DATA | FILE_READ_ATTRIBUTES, error));
  return reader.ok() && streams_of(reader.get(), true, streams, error);
}

bool write_streams(const NamedStreams& streams, FileHandle new_file, SystemError* error) {
  for (const auto& [name, bytes] : streams) {
    HANDLE stream = nullptr;
    const NTSTATUS status =
        open_object(native(new_file), name, FILE_WRITE_DATA, kSharing, FILE_OVERWRITE_IF,
                    FILE_NON_DIRECTORY_FILE, nullptr, &stream);
    if (!NT_SUCCESS(status)) return fail_status(status, error);
    const bool written = write_file(wrap(stream), bytes.data(), bytes.size(), error) ==
                         bytes.size();
    CloseHandle(stream);
    if (!written) return false;
  }
  return true;
}

namespace {

// ---------------------------------------------------------------------------
// Attributes.

// Compression and sparseness, each by a request of its own: the new file
// may have got compression from its folder, so it is set either way.
bool keep_storage(HANDLE from, DWORD old_attributes, HANDLE to, DWORD new_attributes,
                  SystemError* error) {
  DWORD done = 0;
  if ((old_attributes ^ new_attributes) & FILE_ATTRIBUTE_COMPRESSED) {
    USHORT format = COMPRESSION_FORMAT_NONE;
    if ((old_attributes & FILE_ATTRIBUTE_COMPRESSED) &&
        !DeviceIoControl(from, FSCTL_GET_COMPRESSION, nullptr, 0, &format, sizeof format, &done,
                         nullptr)) {
      return fail_bool(error);
    }
    if (!DeviceIoControl(to, FSCTL_SET_COMPRESSION, &format, sizeof format, nullptr, 0, &done,
                         nullptr)) {
      return fail_bool(error);
    }
  }
  if ((old_attributes ^ new_attributes) & FILE_ATTRIBUTE_SPARSE_FILE) {
    FILE_SET_SPARSE_BUFFER sparse = {static_cast<BOOLEAN>(
        (old_attributes & FILE_ATTRIBUTE_SPARSE_FILE) != 0)};
    if (!DeviceIoControl(to, FSCTL_SET_SPARSE, &sparse, sizeof sparse, nullptr, 0, &done,
                         nullptr)) {
      return fail_bool(error);
    }
  }
  return true;
}

// With the attributes goes the creation time: the file was made when the
// old one was, as the system's own saves keep it.
bool keep_attributes(HANDLE from, HANDLE to, SystemError* error) {
  FILE_BASIC_INFO old_basic;
  FILE_BASIC_INFO new_basic;
  if (!GetFileInformationByHandleEx(from, FileBasicInfo, &old_basic, sizeof old_basic) ||
      !GetFileInformationByHandleEx(to, FileBasicInfo, &new_basic, sizeof new_basic)) {
    return fail_bool(error);
  }
  const DWORD old_attributes = old_basic.FileAttributes;
  const DWORD new_attributes = new_basic.FileAttributes;
  // Encryption is given at creation or never (attributes_at_creation); a
  // folder that encrypts what is made in it would encrypt a result whose
  // old file was not, out of reach of everyone else it was shared with.
  if ((old_attributes ^ new_attributes) & FILE_ATTRIBUTE_ENCRYPTED) {
    *error = (old_attributes & FILE_ATTRIBUTE_ENCRYPTED) ? kCannotEncrypt : kWouldEncrypt;
    return false;
  }
  if (!keep_storage(from, old_attributes, to, new_attributes, error)) return false;
  const DWORD attributes =
      (new_attributes & ~kPlainAttributes) | (old_attributes & kPlainAttributes);
  FILE_BASIC_INFO change = {};  // times of 0 stay as they are
  change.CreationTime = old_basic.CreationTime;
  change.FileAttributes = attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes;
  return SetFileInformationByHandle(to, FileBasicInfo, &change, sizeof change) ||
         fail_bool(error);
}

// One part of a record, its length first, so that no part can run into
// the next one.
void add_part(std::string* record, const void* bytes, std::size_t size) {
  record->append(std::to_string(size)).append(":");
  record->append(static_cast<const char*>(bytes), size);
}

// Everything `same_metadata` compares, read from one file through `file`
// itself, which needs the rights to read attributes, extended attributes
// and the security descriptor: the new file, marked for deletion, can be
// opened no more, so its streams are recorded by their names and sizes
// alone.
bool record_of(HANDLE file, bool with_security, MetadataRecord* record, SystemError* error) {
  DWORD attributes = 0;
  std::vector<char> extended;
  Streams streams;
  if (!attributes_of(file, &attributes, error) ||
      !extended_attributes_of(file, &extended, error) ||
      !streams_of(file, false, &streams, error)) {
    return false;
  }
  std::string summary;
  if (with_security) {
    std::vector<char> security;
    if (!security_through(file, kSecurity, &security, error)) return false;
    summary = security_summary(security.data());
  }
  attributes &= kKeptAttributes;
  std::string& parts = record->parts;
  parts.clear();
  add_part(&parts, &attributes, sizeof attributes);
  add_part(&parts, summary.data(), summary.size());
  add_part(&parts, extended.data(), extended.size());
  const std::size_t count = streams.size();
  add_part(&parts, &count, sizeof count);
  for (const auto& [name, size] : streams) {
    add_part(&parts, name.data(), name.size() * sizeof(wchar_t));
    add_part(&parts, size.data(), size.size());
  }
  return true;
}

// Whether the encrypted file `file` is open on can be read by anyone but
// this process's user: a new file is encrypted for its creator alone (and
// the recovery agents the system adds to every file), so the others would
// lose the file.
bool encrypted_for_others(FileHandle file, bool* others, SystemError* error) {
  std::wstring path;
  if (!final_path(native(file), &path, error)) return false;
  // The Win32 spelling of the system's path: "\\?\C:\..." or
  // "\\?\GLOBALROOT\Device\...".
  if (path.rfind(L"\\??\\", 0) == 0) {
    path[1] = L'\\';
  } else {
    path = L"\\\\?\\GLOBALROOT" + path;
  }
  PENCRYPTION_CERTIFICATE_HASH_LIST users = nullptr;
  const DWORD failure = QueryUsersOnEncryptedFile(path.c_str(), &users);
  if (failure != ERROR_SUCCESS) {
    *error = static_cast<SystemError>(failure);
    return false;
  }
  HANDLE token = nullptr;
  char buffer[256];
  DWORD size = 0;
  const bool known = OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token) &&
                     GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size);
  if (!known) fail_with(error);
  if (token != nullptr) CloseHandle(token);
  const PSID self = reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid;
  *others = false;
  for (DWORD i = 0; known && i < users->nCert_Hash; ++i) {
    const PSID user = users->pUsers[i]->pUserSid;
    *others = *others || user == nullptr || !EqualSid(user, self);
  }
  FreeEncryptionCertificateHashList(users);
  return known;
}

}  // namespace

bool can_keep_metadata(FileHandle from, SystemError* error) {
  FILE_ATTRIBUTE_TAG_INFO tag = {};
  if (!GetFileInformationByHandleEx(native(from), FileAttributeTagInfo, &tag, sizeof tag)) {
    return fail_bool(error);
  }
  if (tag.FileAttributes & (FILE_ATTRIBUTE_OFFLINE | kRecallOnDataAccess)) {
    *error = kCannotKeepOffline;
    return false;
  }
  if (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    *error = kCannotKeepReparsePoint;
    return false;
  }
  if (tag.FileAttributes & kIntegrityStream) {
    *error = kCannotKeepIntegrity;
    return false;
  }
  bool others = false;
  if ((tag.FileAttributes & FILE_ATTRIBUTE_ENCRYPTED) &&
      !encrypted_for_others(from, &others, error)) {
    return false;
  }
  if (others) {
    *error = kCannotShareEncryption;
    return false;
  }
  return true;
}

bool attributes_at_creation(FileHandle from, ULONG* attributes, SystemError* error) {
  DWORD old_attributes = 0;
  if (!attributes_of(native(from), &old_attributes, error)) return false;
  *attributes = FILE_ATTRIBUTE_NORMAL;
  if (old_attributes & FILE_ATTRIBUTE_ENCRYPTED) *attributes = FILE_ATTRIBUTE_ENCRYPTED;
  return true;
}

// The named streams were given when the new file was made (write_streams).
// The order matters: extended attributes are written while the run still
// owns the new file, the attributes come last (read-only would refuse the
// rest). What the new file got is read back from it at once, while no other
// program can open it.
bool keep_metadata(FileHandle from, FileHandle to, MetadataRecord* kept, SystemError* error) {
  if (!can_keep_metadata(from, error)) return false;
  const HANDLE file = native(to);
  const bool with_security = keeps_security(file);
  const Handle old_attributes(reopen(from, FILE_READ_ATTRIBUTES, error));
  return old_attributes.ok() && keep_extended_attributes(from, file, error) &&
         (!with_security || keep_security(from, file, error)) &&
         keep_attributes(old_attributes.get(), file, error) &&
         record_of(file, with_security, kept, error);
}

// The old file's volume decides whether there is security to compare: the
// record was made on the new file, in the same folder.
bool same_metadata(FileHandle old_file, const MetadataRecord& kept, bool* same,
                   SystemError* error) {
  const Handle old_reader(
      reopen(old_file, FILE_READ_ATTRIBUTES | FILE_READ_EA | READ_CONTROL, error));
  MetadataRecord now;
  if (!old_reader.ok() ||
      !record_of(old_reader.get(), keeps_security(old_reader.get()), &now, error)) {
    return false;
  }
  *same = now == kept;
  return true;
}
