// The platform on Windows: what is not a file (files_win32.cc, with their
// identities in file_identity_win32.cc and the run's lock in
// run_lock_win32.cc): text between UTF-8 and UTF-16, the system's errors
// and their texts, messages on the console, and randomness.
//
// The run's file names cross the platform as UTF-8 and meet the system as
// UTF-16, so a folder whose name is not ASCII works as well as any other.
// Paths the system hands back (where a replacement goes) stay UTF-16.
#include <windows.h>
#include <winternl.h>
#include <bcrypt.h>
#include <ntsecapi.h>

#include <cstddef>
#include <string>

#include "messages/messages.h"
#include "platform/message_text_win32.h"
#include "platform/platform.h"
#include "platform/platform_win32.h"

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

bool fail_bool(SystemError* error) {
  fail_with(error);
  return false;
}

bool fail_status(NTSTATUS status, SystemError* error) {
  *error = static_cast<SystemError>(RtlNtStatusToDosError(status));
  return false;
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
  switch (error) {
    case kCannotKeepReparsePoint:
      return "held by a storage filter (a reparse point), which an in-place result "
             "cannot keep";
    case kCannotKeepOffline:
      return "its contents are offline, which an in-place result cannot keep";
    case kCannotKeepIntegrity:
      return "it has integrity streams, which an in-place result cannot keep";
    case kCannotEncrypt:
      return "encrypted, but a new file cannot be encrypted here";
    case kWouldEncrypt:
      return "not encrypted, but its folder encrypts every new file";
    case kCannotShareEncryption:
      return "encrypted for other users too, which a new file cannot be";
    default:
      break;
  }
  wchar_t text[512];
  const auto text_in = [&](LANGID language) {
    return FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                          static_cast<DWORD>(error), language, text,
                          sizeof text / sizeof text[0], nullptr);
  };
  // A system without its English texts still has its own.
  DWORD length = text_in(error_text_language());
  if (length == 0 && error_text_language() != 0) length = text_in(0);
  if (length == 0) {
    // TRANSLATORS: the reason when the system has no text for its error code.
    return format_message(translated(N_("error %s")), {std::to_string(error)});
  }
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
