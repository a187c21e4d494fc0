/*
 * Turns two outcomes of a run into text that says how they differ, and returns an empty string
 * when they agree. describe_difference checks the exit status, then has difference compare each of
 * four captured files in a fixed order. difference finds the first byte that differs and quotes a
 * 60-byte window of both sides, using escaped.
 */
#include "in_process_run.h"

#include <algorithm>
#include <optional>

namespace {

std::string difference(const char* part, const std::optional<std::string>& expected,
                       const std::optional<std::string>& actual) {
  // Equal covers both files missing, and both files present with the same bytes.
  if (expected == actual) return "";
  if (!expected || !actual) {
    return std::string(part) + (expected ? ": expected a file, found none"
                                         : ": expected no file, found one");
  }
  const auto [e, a] = std::mismatch(expected->begin(), expected->end(),
                                    actual->begin(), actual->end());
  const std::size_t at = e - expected->begin();
  // The window starts up to 20 bytes before the mismatch. A mismatch at byte 35 quotes bytes 15 to
  // 74, and one at byte 7 quotes from byte 0.
  const std::size_t from = at < 20 ? 0 : at - 20;
  const auto around = [&](const std::string& s) {
    std::string quoted = "\"";
    // std::min keeps substr from throwing when one side ends before `from`, as when it is a short
    // prefix of the other.
    quoted += escaped(std::string_view(s).substr(std::min(from, s.size()), 60));
    quoted += '"';
    return quoted;
  };
  return std::string(part) + " differs at byte " + std::to_string(at) +
         " (sizes " + std::to_string(expected->size()) + " and " +
         std::to_string(actual->size()) + "), from byte " + std::to_string(from) +
         ":\n  expected " + around(*expected) + "\n  actual   " + around(*actual);
}

}  // namespace

std::string escaped(std::string_view bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  for (const char c : bytes) {
    const unsigned char b = c;
    // The backslash is escaped too, so a literal backslash in the data cannot pass for an escape.
    if (b >= 0x20 && b < 0x7f && b != '\\') {
      text += c;
    } else {
      text += "\\x";
      text += kHex[b >> 4];
      text += kHex[b & 15];
    }
  }
  return text;
}

std::string describe_difference(const model::Outcome& expected,
                                 const model::Outcome& actual) {
  std::string text;
  if (expected.exit_status != actual.exit_status) {
    text += "exit status: expected " + std::to_string(expected.exit_status) +
            ", actual " + std::to_string(actual.exit_status) + "\n";
  }
  const std::string parts[] = {
      difference("standard output", expected.standard_output, actual.standard_output),
      difference("standard error", expected.standard_error, actual.standard_error),
      difference("duplicates.euc", expected.duplicates, actual.duplicates),
      difference("outfile.euc", expected.outfile, actual.outfile),
  };
  for (const std::string& part : parts) {
    if (!part.empty()) text += part + "\n";
  }
  return text;
}
