// End-to-end failures that only Windows produces: a file that another
// process holds without write sharing, and a pipe without a reader, which
// fails the write instead of ending the process by a signal. And how two
// runs keep out of each other's way. (In-place runs: in_place_win32_test.cc
// and in_place_sharing_win32_test.cc.)
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "dedupe_process.h"
#include "end_to_end_win32.h"

namespace {

namespace fs = std::filesystem;

// Held open by this process with read sharing only, as an editor might: the
// run cannot open it for writing, which is a silent failure that changes
// nothing.
class HeldFile : public DedupeTest, public testing::WithParamInterface<const char*> {};

TEST_P(HeldFile, CannotBeOpenedForWriting) {
  const char* name = GetParam();
  write_input(crlf_lines({"b", "a", "b"}));
  spit(in_dir(name), "held\r\n");
  const HANDLE held = CreateFileW(in_dir(name).wstring().c_str(), GENERIC_READ,
                                  FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  const Outcome outcome = run();
  CloseHandle(held);
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out + outcome.err, "");
  EXPECT_EQ(file(name), "held\r\n");
  if (std::string(name) == "outfile.euc") {
    EXPECT_EQ(file("duplicates.euc"), crlf_lines({"b"})) << "complete before outfile.euc";
  } else {
    EXPECT_FALSE(exists("outfile.euc"));
  }
}

INSTANTIATE_TEST_SUITE_P(Outputs, HeldFile, testing::Values("duplicates.euc", "outfile.euc"),
                         [](const auto& info) {
                           return std::string(info.param).substr(0, std::string(info.param).find('.'));
                         });

// The input may be read while another process holds it, even for writing.
TEST_F(DedupeTest, InputHeldByAWriterIsStillRead) {
  write_input(crlf_lines({"b", "a", "b"}));
  const HANDLE held = CreateFileW(in_dir("infile.euc").wstring().c_str(), GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  const Outcome outcome = run();
  CloseHandle(held);
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.out, summary(3, 2));
  EXPECT_EQ(file("outfile.euc"), crlf_lines({"a", "b"}));
}

// A summary that cannot be written fails the run with one message line,
// after both files are complete.
class SummaryFails : public DedupeTest, public testing::WithParamInterface<Launch> {};

// Windows has no SIGPIPE: the write to a pipe without a reader fails, and
// that is reported like any failed write. Started without standard output,
// the run likewise does its work and fails only at the summary: the null
// handle is no file to guard.
TEST_P(SummaryFails, AfterBothFilesAreComplete) {
  write_input(crlf_lines({"b", "a", "b"}));
  const Outcome outcome = run(GetParam());
  EXPECT_EQ(outcome.status, 1);
  const std::string prefix = "dedupe: standard output: ";
  ASSERT_GT(outcome.err.size(), prefix.size() + 1) << outcome.err;
  EXPECT_EQ(outcome.err.substr(0, prefix.size()), prefix);
  EXPECT_EQ(outcome.err.find('\n'), outcome.err.size() - 1) << "one line";
  EXPECT_EQ(outcome.err.find('\r'), std::string::npos);
  EXPECT_EQ(file("duplicates.euc"), crlf_lines({"b"}));
  EXPECT_EQ(file("outfile.euc"), crlf_lines({"a", "b"}));
}

Launch pipe_without_reader() {
  Launch launch;
  launch.stdout_to_closed_pipe = true;
  return launch;
}
Launch no_standard_output() {
  Launch launch;
  launch.stdin_and_stdout_closed = true;
  return launch;
}
INSTANTIATE_TEST_SUITE_P(StandardOutput, SummaryFails,
                         testing::Values(pipe_without_reader(), no_standard_output()),
                         [](const auto& info) {
                           return info.param.stdout_to_closed_pipe ? "PipeWithoutReader"
                                                                   : "None";
                         });


// Another run, as far as dedupe can tell: the lock that every run holds on
// an output it writes, on the byte at 2^62, far past any data.
class AnotherRunsLock {
 public:
  explicit AnotherRunsLock(const fs::path& path)
      : file_(CreateFileW(path.c_str(), GENERIC_READ,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, 0, nullptr)) {}
  ~AnotherRunsLock() {
    if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
  }
  AnotherRunsLock(const AnotherRunsLock&) = delete;
  AnotherRunsLock& operator=(const AnotherRunsLock&) = delete;

  // Takes the lock; false, with the system's error, when it cannot.
  bool take() {
    OVERLAPPED at = {};
    at.OffsetHigh = 0x40000000;
    return file_ != INVALID_HANDLE_VALUE &&
           LockFileEx(file_, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at);
  }

 private:
  HANDLE file_;
};

// A run refuses an output that another run holds, before it changes it:
// its lines and the other run's would mix. What the run finished before it
// came to that output stays; the output itself, and an input sorted onto
// itself, are as they were.
TEST_F(DedupeTest, OutputInUseByAnotherRunIsRefusedUntouched) {
  const std::string input = crlf_lines({"b", "a", "b"});
  const std::string other_runs = "another run's\r\n";
  const struct {
    const char* what;
    const char* held;
    bool in_place;  // the held output is a second name of the input
    std::vector<std::string> names;
  } cases[] = {
      {"duplicates", "duplicates.euc", false, {"duplicates.euc", "infile.euc"}},
      {"output", "outfile.euc", false, {"duplicates.euc", "infile.euc", "outfile.euc"}},
      {"output sorted in place", "outfile.euc", true,
       {"duplicates.euc", "infile.euc", "outfile.euc"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    write_input(input);
    if (c.in_place) {
      ASSERT_TRUE(CreateHardLinkW(in_dir(c.held).c_str(), in_dir("infile.euc").c_str(), nullptr));
    } else {
      spit(in_dir(c.held), other_runs);
    }
    AnotherRunsLock lock(in_dir(c.held));
    ASSERT_TRUE(lock.take()) << GetLastError();
    const Outcome outcome = run();
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.err, std::string("dedupe: ") + c.held + ": in use by another run\n");
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(file(c.held), c.in_place ? input : other_runs);
    EXPECT_EQ(file("infile.euc"), input);
    if (std::string(c.held) == "outfile.euc") {
      EXPECT_EQ(file("duplicates.euc"), crlf_lines({"b"})) << "complete before outfile.euc";
    }
    EXPECT_EQ(names_in(dir_), c.names);
  }
}

// Two runs at once in one folder: the second, started while the first still
// reads a large input, refuses duplicates.euc before it empties it, and the
// first run's results are whole.
TEST_F(DedupeTest, SecondRunWhileTheFirstReadsIsRefused) {
  std::string sorted;
  const int kLines = 1000000;
  write_input(numbered_lines(kLines, 2, &sorted));
  const std::string repeated = numbered_lines(kLines, 1, &sorted);  // in the input's order
  const fs::path second_scratch = root_ / "second";
  fs::create_directory(second_scratch);
  Outcome second;
  Launch first;
  first.while_running = [&] {
    // duplicates.euc grows from the first repeated line on, once the first
    // run holds it and has emptied it.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    WIN32_FILE_ATTRIBUTE_DATA data = {};
    while (!(GetFileAttributesExW(in_dir("duplicates.euc").c_str(), GetFileExInfoStandard,
                                  &data) &&
             data.nFileSizeLow > 0) &&
           std::chrono::steady_clock::now() < give_up) {
      Sleep(1);
    }
    AnotherRunsLock probe(in_dir("duplicates.euc"));
    ASSERT_FALSE(probe.take()) << "the first run holds no lock";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_LOCK_VIOLATION));
    second = run_process(dir_, second_scratch, {});
  };
  const Outcome outcome = run(first);
  EXPECT_EQ(second.status, 1) << "the first run was over before the second came";
  EXPECT_EQ(second.err, "dedupe: duplicates.euc: in use by another run\n");
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.out, summary(2 * kLines, kLines));
  EXPECT_TRUE(file("duplicates.euc") == repeated) << "duplicates.euc is not whole";
  EXPECT_TRUE(file("outfile.euc") == sorted) << "outfile.euc is not whole";
}

}  // namespace
