#include "platform/message_text_win32.h"

#include <windows.h>

std::size_t message_in_utf16(std::string_view line, wchar_t (&out)[kMessageBytes]) {
  const bool cut = line.size() > kMessageBytes;
  if (cut) line = line.substr(0, kMessageBytes - 1);
  std::size_t size = 0;
  if (!line.empty()) {
    // Without MB_ERR_INVALID_CHARS a stray byte becomes U+FFFD rather than
    // failing the whole line.
    size = static_cast<std::size_t>(MultiByteToWideChar(
        CP_UTF8, 0, line.data(), static_cast<int>(line.size()), out, kMessageBytes));
  }
  if (cut) out[size++] = L'\n';
  return size;
}

std::size_t utf16_in_code_page(const wchar_t* text, std::size_t size, unsigned code_page,
                               char (&out)[kMessageCodePageBytes]) {
  if (size == 0) return 0;
  // No flags and no default character: UTF-8 and some other code pages
  // refuse either, and without them every code page falls back alike.
  const int bytes = WideCharToMultiByte(code_page, 0, text, static_cast<int>(size), out,
                                        static_cast<int>(kMessageCodePageBytes), nullptr,
                                        nullptr);
  return bytes > 0 ? static_cast<std::size_t>(bytes) : 0;
}
