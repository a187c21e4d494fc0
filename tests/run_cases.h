#ifndef DEDUPE_TESTS_RUN_CASES_H_
#define DEDUPE_TESTS_RUN_CASES_H_

// Inputs and what a run must make of them, byte for byte: the same on every
// platform, so that each platform's end-to-end tests and the comparison of
// the platforms' builds use one table.

#include <ostream>
#include <string>

#include "dedupe_process.h"

// Complete runs: the input, then what both files and the summary must hold.

struct RunCase {
  const char* name;
  std::string input;
  std::string outfile;
  std::string duplicates;
  long long lines_in;
  long long lines_out;
};

const std::string k1023a(1023, 'a');
const std::string k1023b(1023, 'b');

const RunCase kRunCases[] = {
    {"main_path", crlf_lines({"b", "a", "b", "c", "b"}), crlf_lines({"a", "b", "c"}),
     crlf_lines({"b", "b"}), 5, 3},
    {"empty_input", "", "", "", 0, 0},
    {"only_blank_lines",
     crlf_lines({"", " ", "\t \t", "\r", "\v\f", "\x81\x40", " \x81\x40\t\x81\x40"}), "", "", 0, 0},
    {"blank_lines_are_skipped", crlf_lines({"", "x", "  ", "x", "\x81\x40"}), crlf_lines({"x"}),
     crlf_lines({"x"}), 2, 1},
    {"trailing_space_and_case_are_distinct", crlf_lines({"a", "a ", "A", " a", "a"}),
     crlf_lines({" a", "A", "a", "a "}), crlf_lines({"a"}), 5, 4},
    {"unsigned_byte_order", crlf_lines({"b", "\x81\x41", "ab", "\x80", "a", "B", "\x7f", "a\xff"}),
     crlf_lines({"B", "a", "ab", "a\xff", "b", "\x7f", "\x80", "\x81\x41"}), "", 8, 8},
    {"double_byte_text_that_is_not_blank", crlf_lines({"\x81\x41", "\x82\x40", "\x81", "\x81\x40\x81"}),
     crlf_lines({"\x81", "\x81\x40\x81", "\x81\x41", "\x82\x40"}), "", 4, 4},
    {"nul_cuts_the_line", std::string("ab\0cd\r\nab\r\n\0zz\r\n \0q\r\n", 20),
     crlf_lines({"ab"}), crlf_lines({"ab"}), 2, 1},
    {"lone_cr_is_part_of_the_line", "a\rb\r\na\rb\r\n", "a\rb\r\n", "a\rb\r\n", 2, 1},
    {"cr_cr_lf_keeps_one_cr", "abc\r\r\nabc\r\n", "abc\r\nabc\r\r\n", "", 2, 2},
    {"last_byte_cr", "x\r\na\r", "a\r\r\nx\r\n", "", 2, 2},
    {"bare_lf_ends_lines_too", "b\na\nb\n", "a\r\nb\r\n", "b\r\n", 3, 2},
    {"ctrl_z_ends_the_data", "b\r\na\x1a" "b\r\nc\r\n", "a\r\nb\r\n", "", 2, 2},
    {"ctrl_z_at_the_start", "\x1a" "a\r\n", "", "", 0, 0},
    {"unterminated_last_line", "abc", "abc\r\n", "", 1, 1},
    {"unterminated_repeat", "a\r\nb\r\na", "a\r\nb\r\n", "a\r\n", 3, 2},
    {"unterminated_blank_line", "a\r\n  ", "a\r\n", "", 1, 1},
    {"lines_of_1023_bytes", k1023a + "\r\n" + k1023b + "\r\n" + k1023a + "\r\n" + k1023b,
     k1023a + "\r\n" + k1023b + "\r\n", k1023a + "\r\n" + k1023b + "\r\n", 4, 2},
    // The CR of a CR LF pair does not count towards the length.
    {"1022_bytes_and_lone_cr", std::string(1022, 'a') + "\r\r\n",
     std::string(1022, 'a') + "\r\r\n", "", 1, 1},
};

inline void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

// Lines longer than 1023 bytes stop the run.

struct LongLineCase {
  const char* name;
  std::string input;
  int line_number;
  std::string duplicates;  // what was logged before the long line
};

const std::string k1024(1024, 'x');

const LongLineCase kLongLineCases[] = {
    {"first_line", k1024 + "\r\na\r\n", 1, ""},
    {"after_repeats", crlf_lines({"a", "a", "b"}) + k1024 + "\r\n" + crlf_lines({"b"}), 4,
     crlf_lines({"a"})},
    {"unterminated", "a\r\n" + k1024, 2, ""},
    {"blank_lines_are_numbered", crlf_lines({"", " ", "a"}) + k1024 + "\r\n", 4, ""},
    {"long_blank_line", "a\r\n" + std::string(1024, ' ') + "\r\n", 2, ""},
    {"long_line_led_by_nul", "a\r\n" + std::string(1, '\0') + k1024 + "\r\n", 2, ""},
    {"1023_bytes_and_lone_cr", "a\r\n" + std::string(1023, 'a') + "\r\r\n", 2, ""},
    {"very_long_line", "a\r\na\r\n" + std::string(100000, 'y') + "\r\n", 3, crlf_lines({"a"})},
};

inline void PrintTo(const LongLineCase& c, std::ostream* os) { *os << c.name; }

#endif  // DEDUPE_TESTS_RUN_CASES_H_
