// An in-place run on Windows while another program has the file open.
// One that may still write it (open for writing, sharing everything, or
// with a writable view) or that lets no one replace it makes the run stop
// with the system's reason and leave the file as it was: the other
// program's later writes would otherwise go to a file that no name leads
// to any more. One that only reads, sharing deleting as every run's input
// does, breaks nothing.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "dedupe_process.h"
#include "end_to_end_win32.h"
#include "system_text_win32.h"

namespace {

namespace fs = std::filesystem;

// Another program's hold on the file: a handle, or a view of the file whose
// handle that program has already closed.
struct Hold {
  HANDLE file = INVALID_HANDLE_VALUE;
  HANDLE mapping = nullptr;
  char* view = nullptr;

  Hold() = default;
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
  ~Hold() {
    if (view != nullptr) UnmapViewOfFile(view);
    if (mapping != nullptr) CloseHandle(mapping);
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  }
};

// The reason in a failed run's standard error when it is exactly one line
// "dedupe: NAME: REASON"; empty otherwise.
std::string reason_in(const std::string& err, const std::string& name) {
  const std::string prefix = "dedupe: " + name + ": ";
  if (err.rfind(prefix, 0) != 0 || err.find('\n') != err.size() - 1) return "";
  return err.substr(prefix.size(), err.size() - prefix.size() - 1);
}

constexpr DWORD kShareEverything = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

HANDLE open_shared(const fs::path& path, DWORD access) {
  return CreateFileW(path.c_str(), access, kShareEverything, nullptr, OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

// A writer that shares reading, writing and deleting, as a program that
// keeps a log or a database open might.
bool hold_for_writing(const fs::path& path, Hold* hold) {
  hold->file = open_shared(path, GENERIC_WRITE);
  return hold->file != INVALID_HANDLE_VALUE;
}

bool write_through_handle(Hold* hold, const std::string& bytes) {
  OVERLAPPED at = {};  // from the first byte
  DWORD written = 0;
  return WriteFile(hold->file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, &at) &&
         written == bytes.size();
}

// A writable view, its file handle closed at once: the view alone still
// writes the file.
bool hold_a_writable_view(const fs::path& path, Hold* hold) {
  hold->file = open_shared(path, GENERIC_READ | GENERIC_WRITE);
  if (hold->file == INVALID_HANDLE_VALUE) return false;
  hold->mapping = CreateFileMappingW(hold->file, nullptr, PAGE_READWRITE, 0, 0, nullptr);
  if (hold->mapping != nullptr) {
    hold->view = static_cast<char*>(MapViewOfFile(hold->mapping, FILE_MAP_WRITE, 0, 0, 0));
  }
  CloseHandle(hold->file);
  hold->file = INVALID_HANDLE_VALUE;
  return hold->view != nullptr;
}

bool write_through_view(Hold* hold, const std::string& bytes) {
  std::memcpy(hold->view, bytes.data(), bytes.size());
  return FlushViewOfFile(hold->view, 0) != FALSE;
}

struct HeldCase {
  const char* name;
  bool (*hold)(const fs::path& path, Hold* hold);
  // Writes `bytes` over the start of the file, as the holder.
  bool (*write)(Hold* hold, const std::string& bytes);
};
void PrintTo(const HeldCase& c, std::ostream* out) { *out << c.name; }

class InPlaceRunWhileHeld : public DedupeTest, public testing::WithParamInterface<HeldCase> {};

TEST_P(InPlaceRunWhileHeld, StopsAndLeavesTheFileToTheHolder) {
  const HeldCase& c = GetParam();
  const std::string input = crlf_lines({"b", "a", "b"});
  write_input(input);
  ASSERT_TRUE(CreateHardLinkW(in_dir("outfile.euc").c_str(), in_dir("infile.euc").c_str(),
                              nullptr));
  Hold hold;
  ASSERT_TRUE(c.hold(in_dir("infile.euc"), &hold)) << GetLastError();

  const Outcome outcome = run();
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(reason_in(outcome.err, "outfile.euc"), system_text(ERROR_SHARING_VIOLATION))
      << outcome.err;
  EXPECT_TRUE(file("infile.euc") == input);
  EXPECT_TRUE(file("outfile.euc") == input) << "the input sorted onto itself changed";
  EXPECT_EQ(names_in(dir_),
            (std::vector<std::string>{"duplicates.euc", "infile.euc", "outfile.euc"}));

  // The holder's file is still the one both names lead to.
  ASSERT_TRUE(c.write(&hold, "c")) << GetLastError();
  const std::string written = crlf_lines({"c", "a", "b"});
  EXPECT_TRUE(file("infile.euc") == written) << "the holder's write is lost";
  EXPECT_TRUE(file("outfile.euc") == written) << "the holder's write is lost";
}

INSTANTIATE_TEST_SUITE_P(Holders, InPlaceRunWhileHeld,
                         testing::Values(HeldCase{"WriterSharingEverything", hold_for_writing,
                                                  write_through_handle},
                                         HeldCase{"WritableView", hold_a_writable_view,
                                                  write_through_view}),
                         [](const auto& info) { return std::string(info.param.name); });

// A result that cannot take the place of the input sorted onto itself
// (another program holds the file and lets no one replace it) fails the
// run with the system's own reason, never with a success text; the input
// stays as it was and the new file goes.
TEST_F(DedupeTest, InPlaceRunThatCannotReplaceGivesTheSystemsReason) {
  const std::string input = crlf_lines({"b", "a", "b"});
  write_input(input);
  ASSERT_TRUE(CreateHardLinkW(in_dir("outfile.euc").c_str(), in_dir("infile.euc").c_str(),
                              nullptr));
  const HANDLE held = CreateFileW(in_dir("outfile.euc").c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                                  nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  const Outcome outcome = run();
  CloseHandle(held);
  EXPECT_EQ(outcome.status, 1);
  const std::string reason = reason_in(outcome.err, "outfile.euc");
  ASSERT_NE(reason, "") << "not one line about outfile.euc: " << outcome.err;
  EXPECT_NE(reason, system_text(ERROR_SUCCESS));
  EXPECT_TRUE(reason == system_text(ERROR_ACCESS_DENIED) ||
              reason == system_text(ERROR_SHARING_VIOLATION))
      << reason;
  EXPECT_EQ(file("outfile.euc"), input);
  EXPECT_EQ(names_in(dir_),
            (std::vector<std::string>{"duplicates.euc", "infile.euc", "outfile.euc"}));
}

// A program that reads the file while an in-place run replaces it, and
// shares deleting as every run's input does, never breaks the
// replacement: the run takes the place, and the reader goes on reading the
// old bytes to their end. (One that does not share deleting makes the run
// fail with the system's reason: see above.)
TEST_F(DedupeTest, InPlaceRunWhileAnotherReadsTheFile) {
  std::string sorted;
  const std::string input = numbered_lines(20000, 2, &sorted);
  write_input(input);
  ASSERT_TRUE(CreateHardLinkW(in_dir("outfile.euc").c_str(), in_dir("infile.euc").c_str(),
                              nullptr));
  const HANDLE reader = CreateFileW(in_dir("outfile.euc").c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  char first[10] = {};
  DWORD got = 0;
  ASSERT_TRUE(ReadFile(reader, first, sizeof first, &got, nullptr));
  const Outcome outcome = run();
  std::string rest(input.size(), '\0');
  DWORD more = 0;
  const bool read = ReadFile(reader, rest.data(), static_cast<DWORD>(rest.size()), &more,
                             nullptr);
  CloseHandle(reader);
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.err, "");
  EXPECT_TRUE(file("outfile.euc") == sorted) << "outfile.euc is not the sorted input";
  ASSERT_TRUE(read) << GetLastError();
  EXPECT_TRUE(std::string(first, got) + rest.substr(0, more) == input)
      << "the reader lost the old bytes";
  EXPECT_TRUE(file("infile.euc") == input) << "a hard link is a name of its own";
  EXPECT_EQ(names_in(dir_),
            (std::vector<std::string>{"duplicates.euc", "infile.euc", "outfile.euc"}));
}

// Another run that reads the same file from another folder while an
// in-place run replaces it breaks nothing: every run's input shares
// deleting, so the in-place run holds the old file and takes the place,
// and the other run reads the old text to its end. The other run is
// stopped while it reads, until the in-place run has ended.
TEST_F(DedupeTest, AnotherRunReadingTheFileNeverBreaksAnInPlaceRun) {
  using ProcessCall = LONG(NTAPI*)(HANDLE);
  const auto suspend = native_call<ProcessCall>("NtSuspendProcess");
  const auto resume = native_call<ProcessCall>("NtResumeProcess");
  ASSERT_TRUE(suspend != nullptr && resume != nullptr);
  std::string sorted;
  const std::string input = numbered_lines(500000, 2, &sorted);
  write_input(input);
  ASSERT_TRUE(CreateHardLinkW(in_dir("outfile.euc").c_str(), in_dir("infile.euc").c_str(),
                              nullptr));
  const fs::path reader = root_ / "reader";
  const fs::path reader_scratch = root_ / "reader-scratch";
  fs::create_directory(reader);
  fs::create_directory(reader_scratch);
  ASSERT_TRUE(CreateHardLinkW((reader / "infile.euc").c_str(), in_dir("infile.euc").c_str(),
                              nullptr));
  Outcome second;
  bool overlapped = false;
  Launch first;
  first.while_running = [&] {
    const HANDLE in_place = started_dedupe(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION);
    ASSERT_NE(in_place, nullptr) << "no dedupe process found";
    Launch reading;
    reading.while_running = [&] {
      const HANDLE other = started_dedupe(PROCESS_SUSPEND_RESUME | SYNCHRONIZE,
                                          GetProcessId(in_place));
      ASSERT_NE(other, nullptr) << "the other run not found";
      // It reads, and so holds its input, once its duplicates.euc grows.
      WIN32_FILE_ATTRIBUTE_DATA data = {};
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!(GetFileAttributesExW((reader / "duplicates.euc").c_str(), GetFileExInfoStandard,
                                    &data) &&
               data.nFileSizeLow > 0) &&
             WaitForSingleObject(other, 0) == WAIT_TIMEOUT &&
             std::chrono::steady_clock::now() < give_up) {
        Sleep(1);
      }
      if (suspend(other) >= 0) {
        overlapped = WaitForSingleObject(other, 0) == WAIT_TIMEOUT &&
                     WaitForSingleObject(in_place, 60000) == WAIT_OBJECT_0;
        resume(other);
      }
      CloseHandle(other);
    };
    second = run_process(reader, reader_scratch, reading);
    CloseHandle(in_place);
  };
  const Outcome outcome = run(first);
  EXPECT_TRUE(overlapped) << "the in-place run did not end while the other one read";
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.err, "");
  EXPECT_TRUE(file("outfile.euc") == sorted) << "outfile.euc is not the sorted input";
  EXPECT_TRUE(file("infile.euc") == input);
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_TRUE(slurp(reader / "outfile.euc") == sorted) << "the other run lost the old text";
}


}  // namespace
