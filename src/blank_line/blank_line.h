#ifndef DEDUPE_BLANK_LINE_BLANK_LINE_H_
#define DEDUPE_BLANK_LINE_BLANK_LINE_H_

#include <string_view>

// True when the NUL-terminated line holds nothing but white space: the six
// single-byte white-space bytes of the "C" locale (HT, LF, VT, FF, CR, space)
// and the double-byte full-width space 0x81 0x40. Every byte of 0x81 or more
// opens a two-byte unit, so the test never mistakes the second byte of a
// double-byte character for a space. The locale is never consulted.
bool is_blank_line(const char* line);

// The single-byte white space: HT LF VT FF CR and space.
inline bool is_single_byte_space(unsigned char b) {
  return b == ' ' || (b >= '\t' && b <= '\r');
}

// The lead byte of the full-width space 0x81 0x40.
constexpr unsigned char kFullWidthSpaceLead = 0x81;
constexpr unsigned char kFullWidthSpaceTrail = 0x40;

// A byte that a blank line may start with.
inline bool may_start_blank_line(unsigned char b) {
  return is_single_byte_space(b) || b == kFullWidthSpaceLead;
}

// Walks the whole line; `is_blank_line` below calls it only for lines that
// start as a blank line may.
bool is_blank_line_walk(std::string_view line);

// The same test for a line given with its length, which holds no NUL (the
// run cuts lines at their first NUL): no terminated copy is needed. A lead
// byte at the very end pairs with nothing and makes the line non-blank, as
// it pairs with the NUL above.
//
// Inline, because the run tests every line and nearly every line is settled
// by its first byte: a call and a loop whose first branch (single-byte
// character or lead byte) goes either way on mixed text cost 4.5 ns a line
// of the 2M corpus (perf), the inline first-byte test a few instructions.
inline bool is_blank_line(std::string_view line) {
  if (line.empty()) return true;
  return may_start_blank_line(static_cast<unsigned char>(line[0])) &&
         is_blank_line_walk(line);
}

#endif  // DEDUPE_BLANK_LINE_BLANK_LINE_H_
