#ifndef DEDUPE_IN_PLACE_PLACE_WIN32_H_
#define DEDUPE_IN_PLACE_PLACE_WIN32_H_

// Finding a file's place on Windows, and reaching files through the handle
// of their folder, for the replacement (replacement_file_win32.cc,
// new_file_win32.cc, rename_win32.cc) and the copy of what a file is
// besides its contents (metadata_win32.cc, streams_win32.cc). Every
// name stays UTF-16 as the system gave it, so a name that is not valid
// Unicode works too; the native API below Win32 is used where a folder
// handle must stand in for a path.

#include <windows.h>
#include <winternl.h>

#include <string>

#include "platform/platform.h"

// The NTSTATUS values the in-place files tell apart.
constexpr NTSTATUS kNameNotFound = static_cast<NTSTATUS>(0xC0000034);
constexpr NTSTATUS kPathNotFound = static_cast<NTSTATUS>(0xC000003A);
constexpr NTSTATUS kDeletePending = static_cast<NTSTATUS>(0xC0000056);
constexpr NTSTATUS kNameCollision = static_cast<NTSTATUS>(0xC0000035);
// What a file system answers a request it does not know.
constexpr NTSTATUS kNotImplemented = static_cast<NTSTATUS>(0xC0000002);
constexpr NTSTATUS kInvalidInfoClass = static_cast<NTSTATUS>(0xC0000003);
constexpr NTSTATUS kInvalidParameter = static_cast<NTSTATUS>(0xC000000D);
constexpr NTSTATUS kInvalidDeviceRequest = static_cast<NTSTATUS>(0xC0000010);
constexpr NTSTATUS kNotSupported = static_cast<NTSTATUS>(0xC00000BB);

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Opens `name` (a path, or a name in `folder`, or a stream ":NAME:$DATA" of
// the file `folder` is open on) as NtCreateFile does. The name is passed as
// it is: no conversion, no length limit of Win32 paths. `attributes` count
// only for a file this call creates.
NTSTATUS open_object(HANDLE folder, const std::wstring& name, ACCESS_MASK access, ULONG share,
                     ULONG disposition, ULONG options, PSECURITY_DESCRIPTOR security,
                     HANDLE* handle, ULONG attributes = FILE_ATTRIBUTE_NORMAL);

// The path of the file `handle` is open on as the system has it now, links
// resolved, in the system's own form ("\??\C:\folder\name").
bool final_path(HANDLE handle, std::wstring* path, SystemError* error);

// Opens the folder that holds the file `file` is open on, and tells the
// file's name in it.
bool open_folder_of(HANDLE file, HANDLE* folder, std::wstring* name, SystemError* error);

// Opens the entry `name` in `folder` itself, not where a link put there
// would lead, with `access` and `share`. kEmpty when nothing is there, or
// what is there is being deleted.
enum class Place { kOpen, kEmpty, kFailed };
Place open_place(HANDLE folder, const std::wstring& name, ACCESS_MASK access, ULONG share,
                 HANDLE* place, SystemError* error);

// "NAME.XXXXXX": the last part of `name` and six random letters, a name
// beside NAME for the new file, or for the old one on its way out.
bool random_name(const std::wstring& name, std::wstring* result, SystemError* error);

// `name` in the form in which the volume compares names: upper-cased by
// the system's own table, so that equal strings are the same name.
std::wstring as_compared(const std::wstring& name);

#endif  // DEDUPE_IN_PLACE_PLACE_WIN32_H_
