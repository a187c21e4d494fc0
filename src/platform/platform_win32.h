#ifndef DEDUPE_PLATFORM_PLATFORM_WIN32_H_
#define DEDUPE_PLATFORM_PLATFORM_WIN32_H_

// What the Windows files of the platform share beyond platform.h: the
// replacement (in_place/replacement_file_win32.cc) meets the same calls.

#include <windows.h>
#include <winternl.h>

#include <cstddef>
#include <string>

#include "platform/platform.h"

inline HANDLE native(FileHandle file) { return reinterpret_cast<HANDLE>(file); }
inline FileHandle wrap(HANDLE handle) { return reinterpret_cast<FileHandle>(handle); }

// One ReadFile or WriteFile moves at most this much; the loops go on from
// there.
constexpr DWORD kMaxTransfer = 1u << 30;

// Another process may read and write the run's files while it runs, and a
// file that another process holds without write sharing cannot be opened.
constexpr DWORD kSharing = FILE_SHARE_READ | FILE_SHARE_WRITE;

// UTF-8 to UTF-16 and back: the run's names cross the platform as UTF-8.
std::wstring wide(const std::string& text);
std::string narrow(const wchar_t* text, std::size_t length);

// Records GetLastError() for the caller; returns kNoFile or false.
FileHandle fail_with(SystemError* error);
bool fail_bool(SystemError* error);
// Records the Win32 error that a native call's status stands for; returns
// false.
bool fail_status(NTSTATUS status, SystemError* error);

// dedupe's own reasons, in the range of codes the system leaves to
// programs (bit 29), told by `error_text` like the system's: what an
// in-place result on Windows cannot keep, so the run refuses it.
constexpr SystemError kCannotKeepReparsePoint = 0x20000001;
constexpr SystemError kCannotKeepOffline = 0x20000002;
constexpr SystemError kCannotKeepIntegrity = 0x20000003;
constexpr SystemError kCannotEncrypt = 0x20000004;
constexpr SystemError kWouldEncrypt = 0x20000005;
constexpr SystemError kCannotShareEncryption = 0x20000006;

// Ends the claim that `lock_for_run` made through `file`, so that another
// handle of the same file can take it over; nothing when there was none.
void release_run_lock(HANDLE file);

// The language error_text asks the system for: 0, the user interface
// language, unless the messages fell back to English
// (message_language_win32.cc).
LANGID error_text_language();

#endif  // DEDUPE_PLATFORM_PLATFORM_WIN32_H_
