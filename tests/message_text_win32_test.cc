// A message line in the code pages a console or its redirection may have.
#include "platform/message_text_win32.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string in_code_page(const std::string& line, unsigned code_page) {
  wchar_t text[kMessageBytes];
  const std::size_t units = message_in_utf16(line, text);
  char bytes[kMessageCodePageBytes];
  return std::string(bytes, utf16_in_code_page(text, units, code_page, bytes));
}

TEST(MessageText, InEachCodePage) {
  const std::string ascii = "dedupe: infile.euc: Access is denied.\n";
  const struct {
    unsigned code_page;
    std::string utf8;
    std::string bytes;
  } cases[] = {
      // The system's own text in Japanese, in Shift JIS.
      {932, "dedupe: \xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\n", "dedupe: \x93\xfa\x96\x7b\x8c\xea\n"},
      {932, "\xe3\x83\x95\xe3\x82\xa1\xe3\x82\xa4\xe3\x83\xab", "\x83\x74\x83\x40\x83\x43\x83\x8b"},
      {932, "\xed\x95\x9c", "?"},  // Hangul: none in Shift JIS
      {1252, "\xc3\xa9\xe2\x82\xac\xc3\xbc\n", "\xe9\x80\xfc\n"},
      {1252, "\xe6\x97\xa5", "?"},  // an ideograph: none in Western European
      {1252, "a\xff" "b\n", "a?b\n"},  // a byte that is not UTF-8
      {437, "\xc3\xa9\xe2\x94\x80\xc3\xbc\n", "\x82\xc4\x81\n"},
      {437, "\xe6\x97\xa5", "?"},
      {65001, "\xe6\x97\xa5\xe6\x9c\xac\n", "\xe6\x97\xa5\xe6\x9c\xac\n"},
      {65001, "a\xff" "b\n", "a\xef\xbf\xbd" "b\n"},
      {932, ascii, ascii},
      {1252, ascii, ascii},
      {437, ascii, ascii},
      {65001, ascii, ascii},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.code_page) + ": " + c.utf8);
    EXPECT_EQ(in_code_page(c.utf8, c.code_page), c.bytes);
  }
}

// A line too long for the buffers is cut, and still ends the line.
TEST(MessageText, LongLineIsCutAndStillEndsInLf) {
  wchar_t text[kMessageBytes];
  const std::size_t units = message_in_utf16(std::string(3000, 'x') + "\n", text);
  ASSERT_EQ(units, kMessageBytes);
  EXPECT_EQ(text[units - 1], L'\n');
  EXPECT_EQ(text[units - 2], L'x');
  EXPECT_EQ(message_in_utf16("", text), 0u);
}

}  // namespace
