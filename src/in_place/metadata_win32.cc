// What a file is besides its contents on Windows: its owner, group, access
// list and integrity label (security_win32.cc), its attributes, encryption
// and compression, its named streams (streams_win32.cc) and its extended
// attributes (extended_attributes_win32.cc). What cannot be kept is refused
// before anything is replaced, never dropped.
//
// Everything is read through handles of their own, opened from the run's
// handles: the run's handle of the old file may lack the rights.
#include <windows.h>
#include <winioctl.h>
#include <winefs.h>

#include <cstddef>
#include <string>
#include <vector>

#include "in_place/extended_attributes_win32.h"
#include "in_place/handle_win32.h"
#include "in_place/metadata.h"
#include "in_place/metadata_win32.h"
#include "in_place/place_win32.h"
#include "in_place/security_win32.h"
#include "in_place/streams_win32.h"
#include "platform/platform_win32.h"

namespace {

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

bool attributes_of(HANDLE file, DWORD* attributes, SystemError* error) {
  FILE_BASIC_INFO basic;
  if (!GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic)) {
    return fail_bool(error);
  }
  *attributes = basic.FileAttributes;
  return true;
}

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
  NamedStreams streams;
  if (!attributes_of(file, &attributes, error) ||
      !extended_attributes_of(file, &extended, error) ||
      !streams_of(file, false, &streams, error)) {
    return false;
  }
  std::string summary;
  if (with_security && !security_summary_of(file, &summary, error)) return false;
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

