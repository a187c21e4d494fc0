// End-to-end failures that only Windows produces: a file that another
// process holds without write sharing, and a pipe without a reader, which
// fails the write instead of ending the process by a signal. And what an
// in-place run keeps on Windows: the access list, and folders of any name.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "dedupe_process.h"
#include "security_win32.h"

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

// Sorted onto itself, a file that grants only its owner and the system
// keeps exactly that access list; it does not come back with the folder's
// defaults, which let everyone read.
TEST_F(DedupeTest, InPlaceRunKeepsTheAccessList) {
  const std::string input = crlf_lines({"b", "a", "b"});
  write_input(input);
  ASSERT_TRUE(grant_owner_and_system_only(in_dir("infile.euc").wstring()));
  ASSERT_TRUE(CreateHardLinkW(in_dir("outfile.euc").c_str(), in_dir("infile.euc").c_str(),
                              nullptr));
  const AccessList before = access_list_of(in_dir("outfile.euc").wstring());
  ASSERT_TRUE(before.read);
  ASSERT_FALSE(before.grants_everyone()) << before.text;
  const Outcome outcome = run();
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(file("outfile.euc"), crlf_lines({"a", "b"}));
  EXPECT_EQ(file("infile.euc"), input) << "a hard link is a name of its own";
  const AccessList after = access_list_of(in_dir("outfile.euc").wstring());
  EXPECT_EQ(after, before) << after.text << " instead of " << before.text;
  EXPECT_EQ(access_list_of(in_dir("infile.euc").wstring()), before);
  EXPECT_EQ(names_in(dir_),
            (std::vector<std::string>{"duplicates.euc", "infile.euc", "outfile.euc"}));
}

// The result's folder is reached through its handle with the names the
// system gave, never through a path converted to UTF-8 and back: a folder
// whose name holds an unpaired surrogate (Windows allows it) gets the result,
// and no folder of a look-alike name is touched.
TEST_F(DedupeTest, InPlaceRunInAFolderWhoseNameIsNotUnicode) {
  const std::wstring name = {L'a', static_cast<wchar_t>(0xD800), L'b'};
  const std::wstring look_alike = {L'a', static_cast<wchar_t>(0xFFFD), L'b'};
  const fs::path folder = root_ / name;
  if (!CreateDirectoryW(folder.c_str(), nullptr)) {
    GTEST_SKIP() << "this system cannot make a folder whose name holds an unpaired "
                    "surrogate (Wine cannot), error "
                 << GetLastError();
  }
  ASSERT_TRUE(CreateDirectoryW((root_ / look_alike).c_str(), nullptr));
  const HANDLE input = CreateFileW((folder / "infile.euc").c_str(), GENERIC_WRITE, 0, nullptr,
                                   CREATE_NEW, 0, nullptr);
  ASSERT_NE(input, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(input, "b\r\na\r\nb\r\n", 9, &written, nullptr));
  CloseHandle(input);
  ASSERT_TRUE(CreateHardLinkW((folder / "outfile.euc").c_str(),
                              (folder / "infile.euc").c_str(), nullptr));
  const Outcome outcome = run_process(folder, root_, {});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(slurp(folder / "outfile.euc"), crlf_lines({"a", "b"}));
  EXPECT_EQ(slurp(folder / "infile.euc"), crlf_lines({"b", "a", "b"}));
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), {}), 3) << "a file left behind";
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ / look_alike), {}), 0);
}

}  // namespace
