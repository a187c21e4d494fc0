// End-to-end tests of what only a POSIX system can do to a run: the built
// binary runs as a process in a fresh folder; the exit status, standard
// output, standard error and both files are compared byte for byte. The
// cases every platform shares are in tests/end_to_end_test.cc.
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

TEST_F(DedupeTest, NewFilesGetUsualPermissions) {
  write_input("a\r\n");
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
  SKIP_UNDER_EMULATOR("strace would trace instead of dedupe");
  write_input(crlf_lines({"b", "a", "", "b", "c", "b"}));
  Launch launch;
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
    for (std::size_t i = 0; i + 3 < hex.size() + 1; i += 4) {
      bytes += static_cast<char>(std::stoi(hex.substr(i + 2, 2), nullptr, 16));
    }
    return bytes;
  };
  std::vector<std::string> writes;
  std::ifstream in(trace);
  for (std::string line; std::getline(in, line);) {
    const std::size_t open = line.find('<'), close = line.find(">, \"");
    if (line.rfind("write(", 0) != 0 || open == std::string::npos || close == std::string::npos) {
      continue;
    }
    const std::string path = unescape(line.substr(open + 1, close - open - 1));
    const std::size_t data_end = line.find('"', close + 4);
    writes.push_back(fs::path(path).filename().string() + " " +
                     unescape(line.substr(close + 4, data_end - close - 4)));
  }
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
  ASSERT_EQ(mkfifo(in_dir("infile.euc").c_str(), 0644), 0);
  bool logged_while_paused = false;
  Launch launch;
  launch.while_running = [&] {
    const int fifo = open(in_dir("infile.euc").c_str(), O_WRONLY);
    ASSERT_GE(fifo, 0);
    const std::string first = crlf_lines({"a", "b", "a"});
    ASSERT_EQ(write(fifo, first.data(), first.size()), static_cast<ssize_t>(first.size()));
    for (int waited_ms = 0; waited_ms < 20000 && !logged_while_paused; waited_ms += 10) {
      logged_while_paused = file("duplicates.euc") == crlf_lines({"a"});
      if (!logged_while_paused) usleep(10000);
    }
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
// Files that cannot be opened: exit status 1 and nothing printed.

TEST_F(DedupeTest, OutfileBehindALinkIntoAMissingFolder) {
  write_input(crlf_lines({"a", "a"}));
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
  fs::create_symlink("made-out.euc", in_dir("outfile.euc"));
  fs::create_symlink("made-dup.euc", in_dir("duplicates.euc"));
  const Outcome outcome = run();
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(file("made-out.euc"), crlf_lines({"a", "b"}));
  EXPECT_EQ(file("made-dup.euc"), crlf_lines({"b"}));
}

// Two outputs whose links lead to one file that is not there yet are one
// file: the run refuses before it creates anything, whichever way the links
// run (one to the other, or both to a third name, through a folder).
TEST_F(DedupeTest, DanglingLinksToOneMissingFileAreRefused) {
  const struct {
    const char* what;
    const char* duplicates;  // the links' targets
    const char* outfile;
    const char* message;
  } cases[] = {
      {"duplicates.euc to the missing outfile.euc", "outfile.euc", nullptr,
       "dedupe: outfile.euc: is the same file as duplicates.euc\n"},
      {"outfile.euc to the missing duplicates.euc", nullptr, "duplicates.euc",
       "dedupe: outfile.euc: is the same file as duplicates.euc\n"},
      {"both to one missing name", "same.euc", "./sub/../same.euc",
       "dedupe: outfile.euc: is the same file as duplicates.euc\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "sub");
    write_input(crlf_lines({"b", "a", "b"}));
    if (c.duplicates != nullptr) fs::create_symlink(c.duplicates, in_dir("duplicates.euc"));
    if (c.outfile != nullptr) fs::create_symlink(c.outfile, in_dir("outfile.euc"));
    const std::vector<std::string> before = names_in(dir_);
    const Outcome outcome = run();
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, c.message);
    EXPECT_EQ(names_in(dir_), before) << "a file was created";
  }
}

// ---------------------------------------------------------------------------
// Write and read failures end the run with a message.

// A full disk (/dev/full) under each output in turn. A failed write is a
// failure only when something is written: a duplicates file without repeats
// stays empty.
struct FullDiskCase {
  const char* name;
  std::string input;
  const char* full;  // the output on the full disk; nullptr: standard output
  int status;
  std::string message;
  std::vector<std::pair<const char*, std::string>> files;  // what they hold after
};

void PrintTo(const FullDiskCase& c, std::ostream* os) { *os << c.name; }

const FullDiskCase kFullDiskCases[] = {
    {"duplicates", crlf_lines({"a", "b", "a", "c"}), "duplicates.euc", 1,
     "dedupe: duplicates.euc: No space left on device\n",
     {{"outfile.euc", "earlier output\r\n"}}},
    {"duplicates_without_repeats", crlf_lines({"a", "b"}), "duplicates.euc", 0, "",
     {{"outfile.euc", crlf_lines({"a", "b"})}}},
    {"outfile", crlf_lines({"a", "b", "a"}), "outfile.euc", 1,
     "dedupe: outfile.euc: No space left on device\n",
     {{"duplicates.euc", crlf_lines({"a"})}}},
    {"standard_output", crlf_lines({"a", "b", "a"}), nullptr, 1,
     "dedupe: standard output: No space left on device\n",
     {{"outfile.euc", crlf_lines({"a", "b"})}, {"duplicates.euc", crlf_lines({"a"})}}},
};

class FullDisk : public DedupeTest, public testing::WithParamInterface<FullDiskCase> {};

TEST_P(FullDisk, EndsWithAMessageAndKeepsTheOtherFiles) {
  const FullDiskCase& c = GetParam();
  write_input(c.input);
  spit(in_dir("outfile.euc"), "earlier output\r\n");
  Launch launch;
  if (c.full) {
    fs::remove(in_dir(c.full));
    fs::create_symlink("/dev/full", in_dir(c.full));
  } else {
    launch.stdout_path = "/dev/full";
  }
  const Outcome outcome = run(launch);
  EXPECT_EQ(outcome.status, c.status);
  if (c.full) {
    EXPECT_EQ(outcome.out, c.status == 0 ? summary(2, 2) : "");
  }
  EXPECT_EQ(outcome.err, c.message);
  for (const auto& [name, bytes] : c.files) {
    EXPECT_EQ(file(name), bytes) << name;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, FullDisk, testing::ValuesIn(kFullDiskCases),
                         [](const auto& info) { return info.param.name; });

TEST_F(DedupeTest, ClosedPipeOnStandardOutputEndsBySignal) {
  write_input(crlf_lines({"a"}));
  Launch launch;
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
  EXPECT_EQ(file("outfile.euc"), crlf_lines({"a", "b"}));
  EXPECT_EQ(file("duplicates.euc"), crlf_lines({"b"}));
}

TEST_F(DedupeTest, ReadErrorIsNotTheEndOfTheData) {
  fs::create_symlink("/proc/self/mem", in_dir("infile.euc"));
  spit(in_dir("outfile.euc"), "earlier output\r\n");
  const Outcome outcome = run();
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "dedupe: infile.euc: Input/output error\n");
  EXPECT_EQ(file("outfile.euc"), "earlier output\r\n");
  EXPECT_EQ(file("duplicates.euc"), "");
}

TEST_F(DedupeTest, RunningOutOfMemory) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves far more address space than any limit";
#endif
  SKIP_UNDER_EMULATOR("ignores the address space limit");
  if (!wrapper_command().empty()) {
    GTEST_SKIP() << "DEDUPE_TEST_WRAPPER is set: the address space limit would bind the "
                    "wrapper, not dedupe";
  }
  // 64 MiB of distinct lines cannot be held in 48 MiB of address space.
  std::string input;
  for (int i = 0; input.size() < (64u << 20); ++i) {
    input += std::to_string(i) + " a line long enough to fill memory quickly" + "\r\n";
  }
  write_input(input);
  spit(in_dir("outfile.euc"), "earlier output\r\n");
  Launch launch;
  launch.address_space_limit = 48u << 20;
  const Outcome outcome = run(launch);
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "dedupe: out of memory\n");
  EXPECT_EQ(file("outfile.euc"), "earlier output\r\n");
}

#ifdef DEDUPE_EMULATED_PAGE_SIZE
// A target whose kernels use pages larger than 4 KiB is tested with larger
// pages (see its toolchain file): each test program, and each dedupe it
// starts, runs under the emulator with the page size the target asks for.
// An emulator that ignored the size would leave them all on the host's.
TEST(EmulatedPages, AreTheSizeTheTargetAsksFor) {
  EXPECT_EQ(sysconf(_SC_PAGESIZE), DEDUPE_EMULATED_PAGE_SIZE)
      << "the emulator ran the tests with pages of another size";
}
#endif

}  // namespace
