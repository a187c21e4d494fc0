#ifndef DEDUPE_PLATFORM_MESSAGE_TEXT_WIN32_H_
#define DEDUPE_PLATFORM_MESSAGE_TEXT_WIN32_H_

// How a message line reads on Windows. The run's messages are UTF-8; a
// console shows UTF-16, and a file or pipe that stands in for the console
// holds the console's code page, as the system's own tools write it. Fixed
// buffers only: the message may be that memory ran out.

#include <cstddef>
#include <string_view>

// A message line holds at most this many bytes; a longer one is cut and
// still ends in LF.
constexpr std::size_t kMessageBytes = 1024;
// One UTF-16 unit takes at most four bytes in any code page (GB 18030).
constexpr std::size_t kMessageCodePageBytes = 4 * kMessageBytes;

// `line` as UTF-16; a byte that is not UTF-8 becomes U+FFFD. Returns the
// count of units (a UTF-8 byte never makes more than one).
std::size_t message_in_utf16(std::string_view line, wchar_t (&out)[kMessageBytes]);

// `size` units of UTF-16 in `code_page`; a character the code page lacks
// becomes its closest likeness there, or '?'. Returns the byte count, 0 when
// the system cannot convert to that code page.
std::size_t utf16_in_code_page(const wchar_t* text, std::size_t size, unsigned code_page,
                               char (&out)[kMessageCodePageBytes]);

#endif  // DEDUPE_PLATFORM_MESSAGE_TEXT_WIN32_H_
