// End-to-end failures that only Windows produces: a file that another
// process holds without write sharing, and a pipe without a reader, which
// fails the write instead of ending the process by a signal.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "dedupe_process.h"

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

// Windows has no SIGPIPE: the summary's write fails, and that is reported
// like any failed write, after both files are complete.
TEST_F(DedupeTest, PipeWithoutReaderFailsTheSummary) {
  write_input(crlf_lines({"b", "a", "b"}));
  Launch launch;
  launch.stdout_to_closed_pipe = true;
  const Outcome outcome = run(launch);
  EXPECT_EQ(outcome.status, 1);
  const std::string prefix = "dedupe: standard output: ";
  ASSERT_GT(outcome.err.size(), prefix.size() + 1) << outcome.err;
  EXPECT_EQ(outcome.err.substr(0, prefix.size()), prefix);
  EXPECT_EQ(outcome.err.find('\n'), outcome.err.size() - 1) << "one line";
  EXPECT_EQ(outcome.err.find('\r'), std::string::npos);
  EXPECT_EQ(file("duplicates.euc"), crlf_lines({"b"}));
  EXPECT_EQ(file("outfile.euc"), crlf_lines({"a", "b"}));
}

}  // namespace
