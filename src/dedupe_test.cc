// End-to-end tests: the built binary runs as a process in a fresh folder; the
// exit status, standard output, standard error and both files are compared
// byte for byte.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "dedupe_process.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;


// ---------------------------------------------------------------------------
// Complete runs: the input, then what both files and the summary must hold.

struct RunCase {
  const char* name;
  std::string input;
  std::string outfile;
  std::string duplicates;
  // The two counts the summary prints. Blank lines are not counted in `lines_in`, and a CR kept at
  // a line's end makes a different line: in `cr_cr_lf_keeps_one_cr`, "abc\r\r\n" and "abc\r\n"
  // give 2 in and 2 out.
  long long lines_in;
  long long lines_out;
};

// 1023 bytes is the longest accepted line, its CR LF not counted. Four such lines of two kinds
// give 4 in and 2 out; `k1024` below stops the run.
const std::string k1023a(1023, 'a');
const std::string k1023b(1023, 'b');

// `outfile.euc` holds each distinct line once, sorted by unsigned bytes, and `duplicates.euc`
// holds every repeat in input order. In `main_path`, b a b c b gives a b c and b b, with 5 in and
// 3 out. In `nul_cuts_the_line`, the lines cut at their NULs read ab, ab, empty and a space; the
// last two are blank, so 2 in and 1 out. In `unsigned_byte_order`, 0x7f sorts before 0x80, and
// a\xff after ab.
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

void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

class CompleteRun : public DedupeTest, public testing::WithParamInterface<RunCase> {};

TEST_P(CompleteRun, WritesFilesAndSummary) {
  const RunCase& c = GetParam();
  write_input(c.input);
  const Outcome outcome = run();
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out, summary(c.lines_in, c.lines_out));
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(file("outfile.euc"), c.outfile);
  EXPECT_EQ(file("duplicates.euc"), c.duplicates);
  EXPECT_EQ(file("infile.euc"), c.input) << "the input is never changed";
}

INSTANTIATE_TEST_SUITE_P(Table, CompleteRun, testing::ValuesIn(kRunCases),
                         [](const auto& info) { return info.param.name; });

TEST_F(DedupeTest, IgnoresArgumentsAndTruncatesOldOutputs) {
  write_input(crlf_lines({"b", "a", "b"}));
  // Old contents longer than the new ones show truncation: a leftover tail would make the files
  // compare unequal.
  spit(in_dir("outfile.euc"), "old output that is longer than the new one\r\n");
  spit(in_dir("duplicates.euc"), "old duplicates that are longer\r\n");
  Launch launch;
  // None of these arguments is used: the run still reads `infile.euc`, writes `outfile.euc` and
  // creates no `other.euc`.
  launch.arguments = {"--help", "-o", "other.euc", "infile.euc"};
  const Outcome outcome = run(launch);
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out, summary(3, 2));
  EXPECT_EQ(file("outfile.euc"), crlf_lines({"a", "b"}));
  EXPECT_EQ(file("duplicates.euc"), crlf_lines({"b"}));
  EXPECT_FALSE(exists("other.euc"));
}

TEST_F(DedupeTest, NewFilesGetUsualPermissions) {
  write_input("a\r\n");
  // Mask 027 clears group write and every bit for others, so a requested mode such as 0666 comes
  // out as the expected 0640. The old mask is restored at once for later tests.
  const mode_t old_mask = umask(027);
  const Outcome outcome = run();
  umask(old_mask);
  ASSERT_EQ(outcome.status, 0);
  for (const char* name : {"outfile.euc", "duplicates.euc"}) {
    EXPECT_EQ(fs::status(in_dir(name)).permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read)
        << name;
  }
}

// Every output line, and every summary line, reaches the system on its own,
// in exactly one write call holding the line and its CR LF.
TEST_F(DedupeTest, EachLineIsOneWriteCall) {
  // Six lines, one blank: the blank one is neither counted nor written, so the summary reads 5 in
  // and 3 out.
  write_input(crlf_lines({"b", "a", "", "b", "c", "b"}));
  Launch launch;
  // strace runs the binary given as its last argument and records only write calls, in the file
  // trace. `-e signal=none` and `-qq` keep other lines out, and `-xx -y` print data and descriptor
  // paths as hexadecimal escapes.
  launch.program = "/usr/bin/strace";
  launch.wrappable = false;
  const fs::path trace = root_ / "trace";
  launch.arguments = {"-e", "trace=write", "-e", "signal=none", "-qq", "-xx", "-y",
                      "-o", trace.string(), DEDUPE_BINARY};
  const Outcome outcome = run(launch);
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  ASSERT_EQ(outcome.out, summary(5, 3));
  // With -xx -y every traced line reads
  //   write(4<\x2f...\x63>, "\x62\x0d\x0a", 3) = 3
  // with the path and the data as hexadecimal escapes.
  const auto unescape = [](const std::string& hex) {
    std::string bytes;
    // Each escape is four characters, backslash, x and two hex digits, so the loop steps by four
    // and parses the digits. "\x62\x0d\x0a", twelve characters, takes i = 0, 4 and 8 and yields b,
    // CR, LF.
    for (std::size_t i = 0; i + 3 < hex.size() + 1; i += 4) {
      bytes += static_cast<char>(std::stoi(hex.substr(i + 2, 2), nullptr, 16));
    }
    return bytes;
  };
  std::vector<std::string> writes;
  std::ifstream in(trace);
  for (std::string line; std::getline(in, line);) {
    // `open` is the first < after the descriptor number, and `close` is the end of the path just
    // before the quoted data. Lines lacking either, or not starting with write(, are skipped.
    const std::size_t open = line.find('<'), close = line.find(">, \"");
    if (line.rfind("write(", 0) != 0 || open == std::string::npos || close == std::string::npos) {
      continue;
    }
    const std::string path = unescape(line.substr(open + 1, close - open - 1));
    // With `-xx` every data byte is escaped, so the first quote after the opening one ends the
    // data.
    const std::size_t data_end = line.find('"', close + 4);
    // Each record is the written file's last path part, a space, and the bytes of that one call.
    writes.push_back(fs::path(path).filename().string() + " " +
                     unescape(line.substr(close + 4, data_end - close - 4)));
  }
  // The order fixes when each file is written: both repeats while reading, then the three sorted
  // lines, then four summary lines, blank, two counts, blank, each as its own call.
  const std::vector<std::string> expected = {
      "duplicates.euc b\r\n", "duplicates.euc b\r\n",
      "outfile.euc a\r\n",    "outfile.euc b\r\n",
      "outfile.euc c\r\n",    "stdout \r\n",
      "stdout Lines In: 5\r\n", "stdout Lines Out: 3\r\n",
      "stdout \r\n",
  };
  EXPECT_EQ(writes, expected);
}

// A repetition is logged the moment it is met, not when more input happens to
// arrive: fed through a pipe that then pauses, the run must have written the
// repetition before it waits for the next line.
TEST_F(DedupeTest, RepeatIsLoggedBeforeWaitingForMoreInput) {
  // A named pipe lets the test feed the input in two parts and watch `duplicates.euc` in between.
  ASSERT_EQ(mkfifo(in_dir("infile.euc").c_str(), 0644), 0);
  bool logged_while_paused = false;
  Launch launch;
  // Opening the pipe for writing waits until the run opens it for reading, so this body works
  // alongside the running process.
  launch.while_running = [&] {
    const int fifo = open(in_dir("infile.euc").c_str(), O_WRONLY);
    ASSERT_GE(fifo, 0);
    const std::string first = crlf_lines({"a", "b", "a"});
    ASSERT_EQ(write(fifo, first.data(), first.size()), static_cast<ssize_t>(first.size()));
    // Polls every 10 ms, up to 2000 tries over 20000 ms, for the first repeat to appear while the
    // pipe holds no more data.
    for (int waited_ms = 0; waited_ms < 20000 && !logged_while_paused; waited_ms += 10) {
      logged_while_paused = file("duplicates.euc") == crlf_lines({"a"});
      if (!logged_while_paused) usleep(10000);
    }
    // The whole input becomes a b a b c: 5 in, 3 out, repeats a and b.
    const std::string rest = crlf_lines({"b", "c"});
    ASSERT_EQ(write(fifo, rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));
    close(fifo);
  };
  const Outcome outcome = run(launch);
  EXPECT_TRUE(logged_while_paused);
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out, summary(5, 3));
  EXPECT_EQ(file("duplicates.euc"), crlf_lines({"a", "b"}));
  EXPECT_EQ(file("outfile.euc"), crlf_lines({"a", "b", "c"}));
}

// ---------------------------------------------------------------------------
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

void PrintTo(const LongLineCase& c, std::ostream* os) { *os << c.name; }

class LongLine : public DedupeTest, public testing::WithParamInterface<LongLineCase> {};

TEST_P(LongLine, StopsWithTheLineNumber) {
  const LongLineCase& c = GetParam();
  write_input(c.input);
  // Must survive: the run stops before `outfile.euc` is opened, so nothing empties it.
  spit(in_dir("outfile.euc"), "earlier output\r\n");
  const Outcome outcome = run();
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "dedupe: infile.euc: line " + std::to_string(c.line_number) +
                             " is longer than 1023 bytes\n");
  // Repeats met before the long line were already written and stay.
  EXPECT_EQ(file("duplicates.euc"), c.duplicates);
  EXPECT_EQ(file("outfile.euc"), "earlier output\r\n") << "never opened";
}

INSTANTIATE_TEST_SUITE_P(Table, LongLine, testing::ValuesIn(kLongLineCases),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Files that cannot be opened: exit status 1 and nothing printed.

TEST_F(DedupeTest, MissingInputChangesNothing) {
  // Existing outputs with content that a missing input must leave untouched.
  spit(in_dir("outfile.euc"), "keep me\r\n");
  spit(in_dir("duplicates.euc"), "keep me too\r\n");
  const Outcome outcome = run();
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(file("outfile.euc"), "keep me\r\n");
  EXPECT_EQ(file("duplicates.euc"), "keep me too\r\n");
}

TEST_F(DedupeTest, MissingInputCreatesNothing) {
  const Outcome outcome = run();
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out + outcome.err, "");
  // Neither output is created when the input cannot be opened.
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(DedupeTest, InputThatIsADirectoryCountsAsMissing) {
  // Treated like a missing input: status 1, no message and no outputs.
  fs::create_directory(in_dir("infile.euc"));
  const Outcome outcome = run();
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out + outcome.err, "");
  EXPECT_FALSE(exists("duplicates.euc"));
  EXPECT_FALSE(exists("outfile.euc"));
}

TEST_F(DedupeTest, DuplicatesThatIsADirectory) {
  write_input(crlf_lines({"a", "a"}));
  fs::create_directory(in_dir("duplicates.euc"));
  const Outcome outcome = run();
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out + outcome.err, "");
  EXPECT_FALSE(exists("outfile.euc"));
  // The directory stays empty and `outfile.euc` is never created, so the failure on
  // `duplicates.euc` ends the run first.
  EXPECT_TRUE(fs::is_empty(in_dir("duplicates.euc")));
}

TEST_F(DedupeTest, OutfileThatIsADirectoryLeavesCompleteDuplicates) {
  write_input(crlf_lines({"a", "b", "a", "a"}));
  fs::create_directory(in_dir("outfile.euc"));
  const Outcome outcome = run();
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out + outcome.err, "");
  // Complete, a twice for a b a a, since `outfile.euc` is opened only after all input is read.
  EXPECT_EQ(file("duplicates.euc"), crlf_lines({"a", "a"}));
}

TEST_F(DedupeTest, OutfileBehindALinkIntoAMissingFolder) {
  write_input(crlf_lines({"a", "a"}));
  // The link leads into a folder that does not exist, so creating `outfile.euc` fails silently
  // with status 1.
  fs::create_symlink(root_ / "no such folder" / "out", in_dir("outfile.euc"));
  const Outcome outcome = run();
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out + outcome.err, "");
  EXPECT_EQ(file("duplicates.euc"), crlf_lines({"a"}));
}

// A dangling link as an output is followed, as by any Unix tool: the file
// it names is created.
TEST_F(DedupeTest, DanglingLinksAsOutputsCreateTheirTargets) {
  write_input(crlf_lines({"b", "a", "b"}));
  // Relative link targets resolve inside the folder, so made-out.euc and made-dup.euc appear
  // beside the input.
  fs::create_symlink("made-out.euc", in_dir("outfile.euc"));
  fs::create_symlink("made-dup.euc", in_dir("duplicates.euc"));
  const Outcome outcome = run();
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(file("made-out.euc"), crlf_lines({"a", "b"}));
  EXPECT_EQ(file("made-dup.euc"), crlf_lines({"b"}));
}

// ---------------------------------------------------------------------------
// Write and read failures end the run with a message.

TEST_F(DedupeTest, FullDiskOnDuplicates) {
  write_input(crlf_lines({"a", "b", "a", "c"}));
  spit(in_dir("outfile.euc"), "earlier output\r\n");
  // /dev/full opens but fails every write with no space left. The second a triggers it, and
  // `outfile.euc` is never reached.
  fs::create_symlink("/dev/full", in_dir("duplicates.euc"));
  const Outcome outcome = run();
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "dedupe: duplicates.euc: No space left on device\n");
  EXPECT_EQ(file("outfile.euc"), "earlier output\r\n");
}

TEST_F(DedupeTest, FullDiskOnDuplicatesWithoutRepeatsIsNoFailure) {
  // No repeats means no write to /dev/full, so its failure never shows.
  write_input(crlf_lines({"a", "b"}));
  fs::create_symlink("/dev/full", in_dir("duplicates.euc"));
  const Outcome outcome = run();
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out, summary(2, 2));
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(file("outfile.euc"), crlf_lines({"a", "b"}));
}

TEST_F(DedupeTest, FullDiskOnOutfile) {
  write_input(crlf_lines({"a", "b", "a"}));
  fs::create_symlink("/dev/full", in_dir("outfile.euc"));
  const Outcome outcome = run();
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "dedupe: outfile.euc: No space left on device\n");
  EXPECT_EQ(file("duplicates.euc"), crlf_lines({"a"}));
}

TEST_F(DedupeTest, FullDiskOnStandardOutput) {
  write_input(crlf_lines({"a", "b", "a"}));
  Launch launch;
  // Both files are complete before the summary is written, so only the summary fails.
  launch.stdout_path = "/dev/full";
  const Outcome outcome = run(launch);
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.err, "dedupe: standard output: No space left on device\n");
  EXPECT_EQ(file("outfile.euc"), crlf_lines({"a", "b"}));
  EXPECT_EQ(file("duplicates.euc"), crlf_lines({"a"}));
}

TEST_F(DedupeTest, ClosedPipeOnStandardOutputEndsBySignal) {
  write_input(crlf_lines({"a"}));
  Launch launch;
  // The child's standard output is a pipe whose reading end is closed; a death by signal is
  // reported as the negated signal number.
  launch.stdout_to_closed_pipe = true;
  const Outcome outcome = run(launch);
  EXPECT_EQ(outcome.status, -SIGPIPE);
  EXPECT_EQ(file("outfile.euc"), crlf_lines({"a"}));
}

// Started without standard input and output, the input would take
// descriptor 0 and "duplicates.euc" descriptor 1, and the summary would land
// in "duplicates.euc" with exit status 0. It must fail instead.
TEST_F(DedupeTest, ClosedStandardOutputIsAFailureNotAFile) {
  write_input(crlf_lines({"b", "a", "b"}));
  Launch launch;
  launch.stdin_and_stdout_closed = true;
  const Outcome outcome = run(launch);
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.err, "dedupe: standard output: Bad file descriptor\n");
  // Both files are still written in full; only the summary fails.
  EXPECT_EQ(file("outfile.euc"), crlf_lines({"a", "b"}));
  EXPECT_EQ(file("duplicates.euc"), crlf_lines({"b"}));
}

TEST_F(DedupeTest, ReadErrorIsNotTheEndOfTheData) {
  // Reading /proc/self/mem from its start fails with an input/output error in the reading process.
  // The run must report it rather than treat it as the end of the data.
  fs::create_symlink("/proc/self/mem", in_dir("infile.euc"));
  spit(in_dir("outfile.euc"), "earlier output\r\n");
  const Outcome outcome = run();
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "dedupe: infile.euc: Input/output error\n");
  EXPECT_EQ(file("outfile.euc"), "earlier output\r\n");
  // `duplicates.euc` is opened and emptied before reading starts; `outfile.euc` is not.
  EXPECT_EQ(file("duplicates.euc"), "");
}

TEST_F(DedupeTest, RunningOutOfMemory) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves far more address space than any limit";
#endif
  if (!wrapper_command().empty()) {
    GTEST_SKIP() << "DEDUPE_TEST_WRAPPER is set: the address space limit would bind the "
                    "wrapper, not dedupe";
  }
  // 64 MiB of distinct lines cannot be held in 48 MiB of address space.
  std::string input;
  // 64u << 20 is 67108864 bytes. The leading number makes every line distinct, so all of them must
  // be kept.
  for (int i = 0; input.size() < (64u << 20); ++i) {
    input += std::to_string(i) + " a line long enough to fill memory quickly" + "\r\n";
  }
  write_input(input);
  spit(in_dir("outfile.euc"), "earlier output\r\n");
  Launch launch;
  // 48u << 20 is 50331648 bytes of address space, less than the input alone.
  launch.address_space_limit = 48u << 20;
  const Outcome outcome = run(launch);
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "dedupe: out of memory\n");
  EXPECT_EQ(file("outfile.euc"), "earlier output\r\n");
}

// ---------------------------------------------------------------------------
// No output may destroy the input or the other output.

enum class LinkKind { kHard, kSymbolic };

// Each case runs once with a hard link and once with a symbolic link.
class LinkedFiles : public DedupeTest, public testing::WithParamInterface<LinkKind> {
 protected:
  // Makes `name` a second name for the file `target`, both in the folder.
  void link(const char* target, const char* name) const {
    // A hard link is a second folder entry for the same file; a symbolic link stores a relative
    // target that resolves inside the folder.
    if (GetParam() == LinkKind::kHard) fs::create_hard_link(in_dir(target), in_dir(name));
    else fs::create_symlink(target, in_dir(name));
  }
};

TEST_P(LinkedFiles, DuplicatesThatIsTheInputIsRefused) {
  const std::string input = crlf_lines({"a", "a"});
  write_input(input);
  link("infile.euc", "duplicates.euc");
  const Outcome outcome = run();
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "dedupe: duplicates.euc: is the same file as infile.euc\n");
  EXPECT_EQ(file("infile.euc"), input);
  // Refused before `outfile.euc` is created.
  EXPECT_FALSE(exists("outfile.euc"));
}

// Refused before anything is emptied: the old duplicates.euc stays.
TEST_P(LinkedFiles, OutfileThatIsTheDuplicatesIsRefused) {
  write_input(crlf_lines({"b", "a", "b"}));
  spit(in_dir("duplicates.euc"), "earlier\r\n");
  link("duplicates.euc", "outfile.euc");
  const Outcome outcome = run();
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "dedupe: outfile.euc: is the same file as duplicates.euc\n");
  // The old duplicates survive because the check runs before either output is emptied.
  EXPECT_EQ(file("duplicates.euc"), "earlier\r\n");
}

// Sorting a file onto itself works: the result replaces it by rename. Behind
// a symbolic link the real file, the input, holds the result; a hard link is
// a name of its own, and that name gets the result.
TEST_P(LinkedFiles, OutfileMayBeTheInput) {
  const std::string input = crlf_lines({"b", "a", "b"});
  write_input(input);
  link("infile.euc", "outfile.euc");
  const Outcome outcome = run();
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out, summary(3, 2));
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(file("outfile.euc"), crlf_lines({"a", "b"}));
  // With a hard link, `outfile.euc` is replaced by rename and becomes a new file, so `infile.euc`
  // keeps its old contents. A symbolic link is followed, so `infile.euc` itself gets the result.
  EXPECT_EQ(file("infile.euc"),
            GetParam() == LinkKind::kHard ? input : crlf_lines({"a", "b"}));
  EXPECT_EQ(file("duplicates.euc"), crlf_lines({"b"}));
  // Three entries: `infile.euc`, `outfile.euc` and `duplicates.euc`. A file left from the rename
  // would make four.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), {}), 3) << "a file left behind";
}

INSTANTIATE_TEST_SUITE_P(Links, LinkedFiles, testing::Values(LinkKind::kHard, LinkKind::kSymbolic),
                         [](const auto& info) {
                           return info.param == LinkKind::kHard ? "hard" : "symbolic";
                         });

}  // namespace
