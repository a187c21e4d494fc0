#ifndef DEDUPE_IN_PLACE_RENAME_WIN32_H_
#define DEDUPE_IN_PLACE_RENAME_WIN32_H_

// Renames on Windows through the handle of the file renamed and of its
// folder, for the replacement (replacement_file_win32.cc), and the flush
// that puts a rename on the disk.

#include <windows.h>
#include <winternl.h>

#include <string>

#include "platform/platform.h"

// The older rename, and the later one that takes flags.
constexpr FILE_INFORMATION_CLASS kRename = static_cast<FILE_INFORMATION_CLASS>(10);
constexpr FILE_INFORMATION_CLASS kRenameEx = static_cast<FILE_INFORMATION_CLASS>(65);
constexpr ULONG kReplaceIfExists = 0x1;
constexpr ULONG kPosixSemantics = 0x2;

// Renames the file `file` is open on to `name` in `folder`, over what is
// there when `flags` say so.
NTSTATUS rename_to(HANDLE file, HANDLE folder, const std::wstring& name,
                   FILE_INFORMATION_CLASS form, ULONG flags);

// Writes the folder's entries, the new name among them, to the disk where
// the system allows it.
bool flush_folder(HANDLE folder, SystemError* error);

#endif  // DEDUPE_IN_PLACE_RENAME_WIN32_H_
