#ifndef DEDUPE_BLANK_LINE_BLANK_LINE_H_
#define DEDUPE_BLANK_LINE_BLANK_LINE_H_

#include <string_view>

// True when the NUL-terminated line holds nothing but white space: the six
// single-byte white-space bytes of the "C" locale (HT, LF, VT, FF, CR, space)
// and the double-byte full-width space 0x81 0x40. Every byte of 0x81 or more
// opens a two-byte unit, so the test never mistakes the second byte of a
// double-byte character for a space. The locale is never consulted.
bool is_blank_line(const char* line);

// The same test for a line given with its length, which holds no NUL (the
// run cuts lines at their first NUL): no terminated copy is needed. A lead
// byte at the very end pairs with nothing and makes the line non-blank, as
// it pairs with the NUL above.
bool is_blank_line(std::string_view line);

#endif  // DEDUPE_BLANK_LINE_BLANK_LINE_H_
