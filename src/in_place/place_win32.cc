// Where a name leads on Windows, and the folder handles the replacement
// works through.
#include "in_place/place_win32.h"

#include <winioctl.h>

#include <cstddef>
#include <cstring>
#include <vector>

#include "in_place/place.h"
#include "platform/platform_win32.h"

extern "C" NTSTATUS NTAPI RtlUpcaseUnicodeString(PUNICODE_STRING destination,
                                                 PCUNICODE_STRING source, BOOLEAN allocate);

NTSTATUS open_object(HANDLE folder, const std::wstring& name, ACCESS_MASK access, ULONG share,
                     ULONG disposition, ULONG options, PSECURITY_DESCRIPTOR security,
                     HANDLE* handle, ULONG attributes) {
  UNICODE_STRING object;
  object.Buffer = const_cast<wchar_t*>(name.data());
  object.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
  object.MaximumLength = object.Length;
  OBJECT_ATTRIBUTES where;
  InitializeObjectAttributes(&where, &object, OBJ_CASE_INSENSITIVE, folder, security);
  IO_STATUS_BLOCK status;
  return NtCreateFile(handle, access | SYNCHRONIZE, &where, &status, nullptr, attributes, share,
                      disposition, options | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
}

namespace {

bool final_path_in(HANDLE handle, DWORD volume_form, std::wstring* path, SystemError* error) {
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

// The last part of a path, and where it starts.
std::size_t last_part(const std::wstring& path) {
  const std::size_t cut = path.find_last_of(L"\\/");
  return cut == std::wstring::npos ? 0 : cut + 1;
}

}  // namespace

// A volume without a drive letter has its path in the system's device form
// only.
bool final_path(HANDLE handle, std::wstring* path, SystemError* error) {
  return final_path_in(handle, VOLUME_NAME_DOS, path, error) ||
         final_path_in(handle, VOLUME_NAME_NT, path, error);
}

bool open_folder_of(HANDLE file, HANDLE* folder, std::wstring* name, SystemError* error) {
  std::wstring path;
  if (!final_path(file, &path, error)) return false;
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

Place open_place(HANDLE folder, const std::wstring& name, ACCESS_MASK access, ULONG share,
                 HANDLE* place, SystemError* error) {
  const NTSTATUS status = open_object(folder, name, access, share, FILE_OPEN,
                                      FILE_OPEN_REPARSE_POINT, nullptr, place);
  if (NT_SUCCESS(status)) return Place::kOpen;
  *place = nullptr;
  if (status == kNameNotFound || status == kPathNotFound || status == kDeletePending) {
    return Place::kEmpty;
  }
  fail_status(status, error);
  return Place::kFailed;
}

bool random_name(const std::wstring& name, std::wstring* result, SystemError* error) {
  static const wchar_t kLetters[] =
      L"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char random[6];
  if (!fill_random(random, sizeof random, error)) return false;
  *result = name.substr(last_part(name)) + L".";
  for (const unsigned char r : random) *result += kLetters[r % 62];
  return true;
}

std::wstring as_compared(const std::wstring& name) {
  std::wstring upper(name.size(), L'\0');
  UNICODE_STRING from;
  from.Buffer = const_cast<wchar_t*>(name.data());
  from.Length = from.MaximumLength = static_cast<USHORT>(name.size() * sizeof(wchar_t));
  UNICODE_STRING to;
  to.Buffer = upper.data();
  to.Length = 0;
  to.MaximumLength = from.Length;
  if (!NT_SUCCESS(RtlUpcaseUnicodeString(&to, &from, FALSE))) return name;
  return upper;
}

// ---------------------------------------------------------------------------
// place_of: the name followed link by link, as the system follows it when it
// opens or creates the file.

namespace {

constexpr int kMaxLinks = 63;  // as the system follows them

// What a symbolic link holds (REPARSE_DATA_BUFFER, its link form).
struct LinkData {
  ULONG tag;
  USHORT data_length;
  USHORT reserved;
  USHORT substitute_offset;
  USHORT substitute_length;
  USHORT print_offset;
  USHORT print_length;
  ULONG flags;  // 1: relative to the link's folder
  wchar_t path[1];
};
constexpr ULONG kRelativeLink = 1;

// Where the link `entry` leads, as a Win32 path: absolute, or relative to
// the link's folder (`*relative`). False with ERROR_NOT_A_REPARSE_POINT
// when it is no symbolic link.
bool link_target(HANDLE entry, std::wstring* target, bool* relative, SystemError* error) {
  std::vector<char> buffer(MAXIMUM_REPARSE_DATA_BUFFER_SIZE);
  DWORD got = 0;
  if (!DeviceIoControl(entry, FSCTL_GET_REPARSE_POINT, nullptr, 0, buffer.data(),
                       static_cast<DWORD>(buffer.size()), &got, nullptr)) {
    return fail_bool(error);
  }
  const auto* link = reinterpret_cast<const LinkData*>(buffer.data());
  if (got < offsetof(LinkData, path) || link->tag != IO_REPARSE_TAG_SYMLINK) {
    *error = ERROR_NOT_A_REPARSE_POINT;
    return false;
  }
  const std::size_t start = link->substitute_offset / sizeof(wchar_t);
  const std::size_t length = link->substitute_length / sizeof(wchar_t);
  if (offsetof(LinkData, path) + (start + length) * sizeof(wchar_t) > got) {
    *error = ERROR_INVALID_REPARSE_DATA;
    return false;
  }
  target->assign(link->path + start, length);
  *relative = (link->flags & kRelativeLink) != 0;
  // "\??\C:\..." is the system's spelling of the Win32 "\\?\C:\...".
  if (!*relative && target->rfind(L"\\??\\", 0) == 0) (*target)[1] = L'\\';
  return true;
}

bool full_path(const std::wstring& path, std::wstring* full, SystemError* error) {
  full->assign(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetFullPathNameW(path.c_str(), static_cast<DWORD>(full->size()),
                                          full->data(), nullptr);
    if (length == 0) return fail_bool(error);
    if (length < full->size()) {
      full->resize(length);
      return true;
    }
    full->resize(length);
  }
}

}  // namespace

bool place_of(const char* name, FilePlace* place, SystemError* error) {
  std::wstring path = wide(name);
  for (int links = 0;; ++links) {
    // The path as the system reads it when it opens the name: relative to
    // the current folder, "." and ".." taken away, trailing dots and spaces
    // too.
    std::wstring full;
    if (!full_path(path, &full, error)) return false;
    const std::size_t cut = last_part(full);
    const std::wstring part = full.substr(cut);
    if (cut == 0 || part.empty()) {
      *error = ERROR_BAD_PATHNAME;
      return false;
    }
    const std::wstring folder_path = full.substr(0, cut);
    const HANDLE folder = CreateFileW(folder_path.c_str(), FILE_TRAVERSE, kShareAll, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (folder == INVALID_HANDLE_VALUE) return fail_bool(error);
    HANDLE entry = nullptr;
    const Place found = open_place(folder, part, FILE_READ_ATTRIBUTES, kShareAll, &entry, error);
    bool known = found != Place::kFailed;
    std::wstring stored = part;
    std::wstring target;
    bool relative = false;
    bool is_link = false;
    if (found == Place::kOpen) {
      FILE_ATTRIBUTE_TAG_INFO tag = {};
      known = GetFileInformationByHandleEx(entry, FileAttributeTagInfo, &tag, sizeof tag) ||
              fail_bool(error);
      is_link = known && (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
                tag.ReparseTag == IO_REPARSE_TAG_SYMLINK;
      if (is_link) {
        known = link_target(entry, &target, &relative, error);
      } else if (known) {
        // An existing file by the name the folder holds, its long name:
        // a short name or another spelling leads to the same place.
        std::wstring entry_path;
        known = final_path(entry, &entry_path, error);
        if (known) stored = entry_path.substr(last_part(entry_path));
      }
      CloseHandle(entry);
    }
    if (known && !is_link) {
      known = identity_of_file(wrap(folder), &place->folder, error);
      place->name = narrow(as_compared(stored).data(), stored.size());
    }
    CloseHandle(folder);
    if (!known) return false;
    if (!is_link) return true;
    if (links == kMaxLinks) {
      *error = ERROR_CANT_RESOLVE_FILENAME;
      return false;
    }
    path = relative ? folder_path + target : target;
  }
}
