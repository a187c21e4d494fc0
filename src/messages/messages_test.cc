/*
 * Checks format_message against a table of patterns, arguments and expected texts: plain and
 * positional directives, escaped percent signs, directives left without an argument, and malformed
 * ones.
 */
#include "messages/messages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct FormatCase {
  const char* pattern;
  std::vector<std::string> arguments;
  const char* expected;
};

// A translation may put its arguments in another order, and a stray
// percent sign must neither swallow an argument nor read past the end.
TEST(FormatMessage, FillsEachDirective) {
  // In "%1$s and %s", the positional directive takes argument 0 and sets the following plain "%s"
  // to argument 1, which gives "a and b".
  const FormatCase cases[] = {
      {"line %s is longer than %s bytes", {"7", "1023"}, "line 7 is longer than 1023 bytes"},
      {"%s 行目が %s バイトを超えています", {"7", "1023"}, "7 行目が 1023 バイトを超えています"},
      {"%2$s bytes, line %1$s", {"7", "1023"}, "1023 bytes, line 7"},
      {"%1$s and %s", {"a", "b"}, "a and b"},
      {"is the same file as %s", {"infile.euc"}, "is the same file as infile.euc"},
      {"100%% of %s", {"it"}, "100% of it"},
      {"no directive", {"unused"}, "no directive"},
      {"%s and %s", {"only"}, "only and %s"},
      {"%3$s", {"a", "b"}, "%3$s"},
      {"%d %", {"a"}, "%d %"},
      {"ends in %1$", {"a"}, "ends in %1$"},
      {"", {}, ""},
  };
  for (const FormatCase& c : cases) {
    std::vector<std::string_view> views(c.arguments.begin(), c.arguments.end());
    std::string result;
    // format_message takes an initializer_list, whose length is fixed where it is written, so each
    // argument count needs its own call.
    switch (views.size()) {
      case 0: result = format_message(c.pattern, {}); break;
      case 1: result = format_message(c.pattern, {views[0]}); break;
      default: result = format_message(c.pattern, {views[0], views[1]}); break;
    }
    EXPECT_EQ(result, c.expected) << c.pattern;
  }
}

}  // namespace
