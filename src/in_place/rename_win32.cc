// Renames through handles, with names relative to a folder handle
// (place_win32.h), and the folder's flush.
#include <windows.h>
#include <winternl.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "in_place/place_win32.h"
#include "in_place/rename_win32.h"
#include "platform/platform_win32.h"

namespace {

// FILE_RENAME_INFORMATION, and its later form whose first field holds flags.
struct RenameInformation {
  ULONG flags;  // ReplaceIfExists in the first byte of the older form
  HANDLE root;
  ULONG name_bytes;
  wchar_t name[1];
};

// Errors of a flush that mean the file system does not flush folders, or
// not through such a handle, rather than that the flush failed.
bool flushes_no_folders(DWORD error) {
  return error == ERROR_INVALID_FUNCTION || error == ERROR_NOT_SUPPORTED ||
         error == ERROR_INVALID_PARAMETER || error == ERROR_ACCESS_DENIED;
}

}  // namespace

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
