// End-to-end tests that every platform runs: the built binary as a process
// in a fresh folder, its exit status, standard output, standard error and
// both files compared byte for byte. The failures that only one kind of
// system can produce are tested beside this file for that system.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "dedupe_process.h"
#include "run_cases.h"

namespace {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// Complete runs.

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
  spit(in_dir("outfile.euc"), "old output that is longer than the new one\r\n");
  spit(in_dir("duplicates.euc"), "old duplicates that are longer\r\n");
  Launch launch;
  launch.arguments = {"--help", "-o", "other.euc", "infile.euc"};
  const Outcome outcome = run(launch);
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out, summary(3, 2));
  EXPECT_EQ(file("outfile.euc"), crlf_lines({"a", "b"}));
  EXPECT_EQ(file("duplicates.euc"), crlf_lines({"b"}));
  EXPECT_FALSE(exists("other.euc"));
}

// ---------------------------------------------------------------------------
// Lines longer than 1023 bytes stop the run.

class LongLine : public DedupeTest, public testing::WithParamInterface<LongLineCase> {};

TEST_P(LongLine, StopsWithTheLineNumber) {
  const LongLineCase& c = GetParam();
  write_input(c.input);
  spit(in_dir("outfile.euc"), "earlier output\r\n");
  const Outcome outcome = run();
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "dedupe: infile.euc: line " + std::to_string(c.line_number) +
                             " is longer than 1023 bytes\n");
  EXPECT_EQ(file("duplicates.euc"), c.duplicates);
  EXPECT_EQ(file("outfile.euc"), "earlier output\r\n") << "never opened";
}

INSTANTIATE_TEST_SUITE_P(Table, LongLine, testing::ValuesIn(kLongLineCases),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Files that cannot be opened: exit status 1 and nothing printed.

TEST_F(DedupeTest, MissingInputChangesNothing) {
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
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(DedupeTest, InputThatIsADirectoryCountsAsMissing) {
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
  EXPECT_TRUE(fs::is_empty(in_dir("duplicates.euc")));
}

TEST_F(DedupeTest, OutfileThatIsADirectoryLeavesCompleteDuplicates) {
  write_input(crlf_lines({"a", "b", "a", "a"}));
  fs::create_directory(in_dir("outfile.euc"));
  const Outcome outcome = run();
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out + outcome.err, "");
  EXPECT_EQ(file("duplicates.euc"), crlf_lines({"a", "a"}));
}

// A read-only output counts as a file that cannot be opened, whoever runs
// the tool: silent, and the file keeps what it held.
class ReadOnlyFile : public DedupeTest, public testing::WithParamInterface<const char*> {
 protected:
  void TearDown() override {
    // Windows removes no read-only file: give write access back first.
    std::error_code ignored;
    fs::permissions(in_dir(GetParam()), fs::perms::owner_write, fs::perm_options::add, ignored);
    DedupeTest::TearDown();
  }
};

TEST_P(ReadOnlyFile, CannotBeOpenedForWriting) {
  const char* name = GetParam();
  write_input(crlf_lines({"b", "a", "b"}));
  spit(in_dir(name), "read-only\r\n");
  fs::permissions(in_dir(name),
                  fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  const Outcome outcome = run();
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out + outcome.err, "");
  EXPECT_EQ(file(name), "read-only\r\n");
  if (std::string(name) == "outfile.euc") {
    EXPECT_EQ(file("duplicates.euc"), crlf_lines({"b"})) << "complete before outfile.euc";
  } else {
    EXPECT_FALSE(exists("outfile.euc"));
  }
  EXPECT_EQ(file("infile.euc"), crlf_lines({"b", "a", "b"}));
}

INSTANTIATE_TEST_SUITE_P(Outputs, ReadOnlyFile, testing::Values("duplicates.euc", "outfile.euc"),
                         [](const auto& info) {
                           return std::string(info.param).substr(0, std::string(info.param).find('.'));
                         });

// ---------------------------------------------------------------------------
// Links: no output may destroy the input or the other output.

enum class LinkKind { kHard, kSymbolic };

// Each case runs once per kind of link the platform lets a program make:
// Windows gives symbolic links to privileged programs only, and Wine none.
class LinkedFiles : public DedupeTest, public testing::WithParamInterface<LinkKind> {
 protected:
  // Makes `name` a second name for the file `target`, both in the folder.
  void link(const char* target, const char* name) const {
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
  EXPECT_EQ(file("infile.euc"),
            GetParam() == LinkKind::kHard ? input : crlf_lines({"a", "b"}));
  EXPECT_EQ(file("duplicates.euc"), crlf_lines({"b"}));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), {}), 3) << "a file left behind";
}

// Sorted onto itself, a file must lose nothing its lines do not carry:
// the bytes after a NUL (a file that is not 8-bit text, such as UTF-16, is
// full of them) or after the 0x1A that ends the text (two files joined into
// one). The run stops before anything is replaced; a plain run reads such
// files as always, since its input stays.
struct HeldBackCase {
  const char* name;
  std::string input;
  const char* reason;  // empty: the file sorts as any other
};

const std::string kNulReason =
    " holds a NUL byte: the file may not be 8-bit text (UTF-16, for example), and sorted onto "
    "itself it would lose the bytes after it";
const std::string kDataAfterEndReason =
    "holds data after the byte 0x1A that ends its text, which sorted onto itself it would lose";

const HeldBackCase kHeldBackCases[] = {
    {"utf16", std::string("\xff\xfe" "b\0\r\0\n\0" "a\0\r\0\n\0", 14), "line 1"},
    {"nul_in_a_later_line", crlf_lines({"b", "a"}) + std::string("c\0d\r\n", 5), "line 3"},
    {"line_led_by_nul", crlf_lines({"b"}) + std::string("\0zz\r\n", 5), "line 2"},
    {"joined_files", "a-text\r\n\x1a" "b-text\r\nmore\r\n", "data"},
    {"nul_after_the_end", "b\r\na\r\n\x1a" + std::string(1, '\0'), "data"},
    {"end_mark_at_the_end", "b\r\na\r\n\x1a", ""},
    {"line_ends_and_marks_after_the_end", "b\r\na\r\n\x1a\r\n\x1a\x1a\n", ""},
};

void PrintTo(const HeldBackCase& c, std::ostream* os) { *os << c.name; }

class SortedOntoItself : public DedupeTest, public testing::WithParamInterface<HeldBackCase> {};

TEST_P(SortedOntoItself, KeepsWhatItsLinesCannotCarry) {
  const HeldBackCase& c = GetParam();
  write_input(c.input);
  fs::create_hard_link(in_dir("infile.euc"), in_dir("outfile.euc"));
  const Outcome outcome = run();
  const std::string reason = c.reason;
  if (reason.empty()) {
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(file("outfile.euc"), crlf_lines({"a", "b"}));
  } else {
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "dedupe: infile.euc: " +
                               (reason == "data" ? kDataAfterEndReason : reason + kNulReason) +
                               "\n");
    EXPECT_EQ(file("outfile.euc"), c.input);
    EXPECT_TRUE(fs::equivalent(in_dir("infile.euc"), in_dir("outfile.euc")));
  }
  EXPECT_EQ(file("infile.euc"), c.input);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), {}), 3) << "a file left behind";
}

INSTANTIATE_TEST_SUITE_P(Table, SortedOntoItself, testing::ValuesIn(kHeldBackCases),
                         [](const auto& info) { return info.param.name; });

#ifdef _WIN32
constexpr LinkKind kLinkKinds[] = {LinkKind::kHard};
#else
constexpr LinkKind kLinkKinds[] = {LinkKind::kHard, LinkKind::kSymbolic};
#endif

INSTANTIATE_TEST_SUITE_P(Links, LinkedFiles, testing::ValuesIn(kLinkKinds),
                         [](const auto& info) {
                           return info.param == LinkKind::kHard ? "hard" : "symbolic";
                         });

// ---------------------------------------------------------------------------
// Standard output must not be one of the run's files: the summary would be
// written over its lines or appended to the input.

struct StdoutCase {
  const char* name;
  const char* file;   // where standard output goes
  OutputMode mode;
  const char* named;  // the name in the message
};

const StdoutCase kStdoutCases[] = {
    {"truncated_outfile", "outfile.euc", OutputMode::kTruncate, "outfile.euc"},
    {"truncated_duplicates", "duplicates.euc", OutputMode::kTruncate, "duplicates.euc"},
    {"appended_input", "infile.euc", OutputMode::kAppend, "infile.euc"},
    {"read_write_input", "infile.euc", OutputMode::kReadWrite, "infile.euc"},
    {"read_write_outfile", "outfile.euc", OutputMode::kReadWrite, "outfile.euc"},
};

void PrintTo(const StdoutCase& c, std::ostream* os) { *os << c.name; }

class StandardOutputOnAFile : public DedupeTest,
                              public testing::WithParamInterface<StdoutCase> {};

TEST_P(StandardOutputOnAFile, IsRefusedBeforeAnythingChanges) {
  const StdoutCase& c = GetParam();
  const std::string input = crlf_lines({"b", "a", "b"});
  write_input(input);
  if (std::string(c.file) != "infile.euc") spit(in_dir(c.file), "earlier\r\n");
  const auto before = names_in(dir_);
  Launch launch;
  launch.stdout_path = in_dir(c.file);
  launch.stdout_mode = c.mode;
  const Outcome outcome = run(launch);
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.err, std::string("dedupe: standard output: is the same file as ") +
                             c.named + "\n");
  EXPECT_EQ(file("infile.euc"), input);
  EXPECT_EQ(names_in(dir_), before) << "nothing may be created";
  if (std::string(c.file) != "infile.euc") {
    // The shell, not the run, empties a file that > hands over.
    EXPECT_EQ(file(c.file), c.mode == OutputMode::kTruncate ? "" : "earlier\r\n");
  }
}

INSTANTIATE_TEST_SUITE_P(Table, StandardOutputOnAFile, testing::ValuesIn(kStdoutCases),
                         [](const auto& info) { return info.param.name; });

}  // namespace
