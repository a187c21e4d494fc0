#ifndef DEDUPE_TESTS_SYSTEM_TEXT_WIN32_H_
#define DEDUPE_TESTS_SYSTEM_TEXT_WIN32_H_

// The system's own text for an error in the Windows tests, as dedupe's
// messages show it: the reason a failed run must give.

#include <windows.h>

#include <cstddef>
#include <string>

// The system's own text for `error`, as a message of dedupe's shows it.
inline std::string system_text(DWORD error) {
  wchar_t text[512];
  DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                nullptr, error, 0, text, sizeof text / sizeof text[0], nullptr);
  while (length > 0 && (text[length - 1] == L'\r' || text[length - 1] == L'\n' ||
                        text[length - 1] == L' ')) {
    --length;
  }
  UINT code_page = GetConsoleOutputCP();
  if (code_page == 0) code_page = GetOEMCP();
  char bytes[1024];
  const int size = WideCharToMultiByte(code_page, 0, text, static_cast<int>(length), bytes,
                                       sizeof bytes, nullptr, nullptr);
  return std::string(bytes, size > 0 ? static_cast<std::size_t>(size) : 0);
}

#endif  // DEDUPE_TESTS_SYSTEM_TEXT_WIN32_H_
