// An in-place run on Windows while another program may still write the
// file: it holds it open for writing and shares everything, or it holds a
// writable view of it. The run must not take the place (the other
// program's later writes would go to a file that no name leads to any
// more); it stops with the system's reason and leaves the file as it was,
// and what the other program writes afterwards lands in the file.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "dedupe_process.h"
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
  const std::string prefix = "dedupe: outfile.euc: ";
  ASSERT_EQ(outcome.err.rfind(prefix, 0), 0u) << outcome.err;
  ASSERT_EQ(outcome.err.find('\n'), outcome.err.size() - 1) << "one line: " << outcome.err;
  const std::string reason =
      outcome.err.substr(prefix.size(), outcome.err.size() - prefix.size() - 1);
  EXPECT_EQ(reason, system_text(ERROR_SHARING_VIOLATION));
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

}  // namespace
