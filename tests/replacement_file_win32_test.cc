// The replacement that an in-place run writes on Windows, step by step: the
// old file held, then kept or given back, and what it leaves.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "in_place/replacement_file.h"
#include "platform/platform.h"
#include "replacement_file_win32_test.h"
#include "security_win32.h"

namespace {

namespace fs = std::filesystem;

// From `take_place` on nobody may write the old file, and the run reads
// the very bytes that are in the place through its own input; a reader
// that shares deleting, as another run's input does, still opens it and
// stops nothing. Kept, the old file lives on for the run's input alone.
TEST_F(ReplacementFileTest, HeldOldFileIsWrittenByNoOneUntilKept) {
  ReplacementFile replacement;
  ASSERT_NO_FATAL_FAILURE(take(replacement));
  const HANDLE writer = open_target(GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE |
                                                       FILE_SHARE_DELETE);
  EXPECT_EQ(writer, INVALID_HANDLE_VALUE) << "written while held";
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  if (writer != INVALID_HANDLE_VALUE) CloseHandle(writer);
  SystemError error = 0;
  const FileHandle other_run = open_for_reading(utf8("target").c_str(), &error);
  ASSERT_NE(other_run, kNoFile) << error_text(error);

  char bytes[16] = {};
  EXPECT_EQ(read_file_at(input_, 0, bytes, sizeof bytes, &error), 5) << error_text(error);
  EXPECT_EQ(std::string(bytes, 5), "old\r\n");
  EXPECT_EQ(read_file_at(input_, 5, bytes, sizeof bytes, &error), 0) << "past the end";

  ASSERT_EQ(replacement.keep_place(&error), Outcome::kDone) << error_text(error);
  EXPECT_EQ(slurp(at("target")), "new\r\n");
  EXPECT_EQ(read_file_at(other_run, 0, bytes, sizeof bytes, &error), 5) << error_text(error);
  EXPECT_EQ(std::string(bytes, 5), "old\r\n") << "another run's input is the old file";
  close_file(other_run, &error);
  let_go();
  EXPECT_EQ(names(), std::vector<std::string>{"target"});
}

// Given back, the old file stays as it was, writable again by anyone, and
// the new file goes.
TEST_F(ReplacementFileTest, GivenBackTheOldFileIsAsItWas) {
  ReplacementFile replacement;
  ASSERT_NO_FATAL_FAILURE(take(replacement));
  SystemError error = 0;
  ASSERT_EQ(replacement.give_back(&error), Outcome::kDone) << error_text(error);
  EXPECT_TRUE(replacement.left_behind().name.empty());
  EXPECT_EQ(names(), std::vector<std::string>{"target"});
  EXPECT_EQ(slurp(at("target")), "old\r\n");
  EXPECT_EQ(access_list_of(at("target").wstring()), before_);
  const HANDLE writer = open_target(GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE);
  EXPECT_NE(writer, INVALID_HANDLE_VALUE) << "still held: " << GetLastError();
  if (writer != INVALID_HANDLE_VALUE) CloseHandle(writer);
}

// A program that has the old file open for writing, or mapped for
// writing, when the run comes to hold it makes the step fail with the
// system's reason: its writes could still come, so the bytes cannot be
// proven. Nothing is replaced.
TEST_F(ReplacementFileTest, OldFileOpenForWritingIsAFailureNotAChange) {
  // A writer: an open handle, or a writable view of the file whose handle
  // is closed already. Returns what to close afterwards.
  struct Writer {
    HANDLE file = INVALID_HANDLE_VALUE;
    HANDLE mapping = nullptr;
    void* view = nullptr;
    ~Writer() {
      if (view != nullptr) UnmapViewOfFile(view);
      if (mapping != nullptr) CloseHandle(mapping);
      if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    }
  };
  const struct {
    const char* what;
    bool mapped;
  } cases[] = {{"open for writing", false}, {"mapped for writing", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ReplacementFile replacement;
    start(replacement);
    finish(replacement);
    Writer writer;
    writer.file = open_target(GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    ASSERT_NE(writer.file, INVALID_HANDLE_VALUE) << GetLastError();
    if (c.mapped) {
      writer.mapping = CreateFileMappingW(writer.file, nullptr, PAGE_READWRITE, 0, 0, nullptr);
      ASSERT_NE(writer.mapping, nullptr) << GetLastError();
      writer.view = MapViewOfFile(writer.mapping, FILE_MAP_WRITE, 0, 0, 0);
      ASSERT_NE(writer.view, nullptr) << GetLastError();
      CloseHandle(writer.mapping);
      CloseHandle(writer.file);
      writer.mapping = nullptr;
      writer.file = INVALID_HANDLE_VALUE;
      const HANDLE probe = open_target(GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE);
      if (probe != INVALID_HANDLE_VALUE) {
        CloseHandle(probe);
        std::cout << "[ SKIPPED  ] " << c.what << ": this system does not count a view as "
                  << "a writer (Wine does not)\n";
        continue;
      }
    }
    SystemError error = 0;
    EXPECT_EQ(replacement.take_place(read_, input_, &error), Outcome::kFailed);
    EXPECT_EQ(error, ERROR_SHARING_VIOLATION) << error_text(error);
    EXPECT_EQ(names(), std::vector<std::string>{"target"}) << "the new file is gone";
    EXPECT_EQ(slurp(at("target")), "old\r\n");
  }
}

// The result in its place is held open for the run's claim alone (see
// ReplacementTest), never with the new file's right to delete: while the
// run ends, programs that share neither writing nor deleting with others
// open it, and anyone may rename it away.
TEST_F(ReplacementFileTest, ResultInPlaceHindersNoOne) {
  ReplacementFile replacement;
  ASSERT_NO_FATAL_FAILURE(replace(replacement));
  const HANDLE reader = open_target(GENERIC_READ, FILE_SHARE_READ);
  EXPECT_NE(reader, INVALID_HANDLE_VALUE) << "refused: " << GetLastError();
  CloseHandle(reader);
  EXPECT_TRUE(MoveFileW(at("target").c_str(), at("moved").c_str())) << GetLastError();
  EXPECT_EQ(slurp(at("moved")), "new\r\n");
}

// Whatever took the old file's place, or changed it so that its size or
// times moved, is kept as it is, and the new file is removed at once. (A
// change that moves no time is for the proof of the bytes: ReplacementTest.)
TEST_F(ReplacementFileTest, LeavesAPlaceThatChangedAsItIs) {
  const struct {
    const char* what;
    void (*change)(const fs::path& target);
    const char* left;  // in the place afterwards; nullptr: nothing
  } cases[] = {
      // The old file moved aside first, as an editor keeps a backup: the
      // run's input shares deleting, and a file still open cannot be
      // renamed over by the older rename.
      {"saved anew by rename",
       [](const fs::path& target) {
         spit(target.parent_path() / "saved", "saved\r\n");
         MoveFileW(target.c_str(), (target.parent_path() / "backup").c_str());
         MoveFileW((target.parent_path() / "saved").c_str(), target.c_str());
       },
       "saved\r\n"},
      {"written in place",
       [](const fs::path& target) {
         std::ofstream(target, std::ios::binary | std::ios::app) << "more\r\n";
       },
       "old\r\nmore\r\n"},
      // Same size and modification time: only the change time tells.
      {"rewritten to the same size, its time put back",
       [](const fs::path& target) {
         const HANDLE file = CreateFileW(target.c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES |
                                         FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ |
                                         FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                         OPEN_EXISTING, 0, nullptr);
         FILETIME created, accessed, written;
         DWORD count = 0;
         GetFileTime(file, &created, &accessed, &written);
         WriteFile(file, "odd\r\n", 5, &count, nullptr);
         SetFileTime(file, nullptr, nullptr, &written);
         CloseHandle(file);
       },
       "odd\r\n"},
      {"hidden",
       [](const fs::path& target) { SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_HIDDEN); },
       "old\r\n"},
      {"removed", [](const fs::path& target) { DeleteFileW(target.c_str()); }, nullptr},
      {"a folder there",
       [](const fs::path& target) {
         DeleteFileW(target.c_str());
         CreateDirectoryW(target.c_str(), nullptr);
       },
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    let_go();
    fs::remove_all(at("target"));
    fs::remove(at("backup"));
    spit(at("target"), "old\r\n");
    read_target();
    ReplacementFile replacement;
    start(replacement);
    finish(replacement);
    // The change time moves in steps of the system's clock: a change within
    // the step of the file's last one would leave it as it was.
    Sleep(50);
    c.change(at("target"));
    SystemError error = 0;
    if (c.left == nullptr && fs::exists(at("target")) && slurp(at("target")) == "old\r\n") {
      // Wine keeps a removed file that is still open under its name, and
      // says it is not being deleted: nothing can tell it is gone.
      std::cout << "[ SKIPPED  ] " << c.what << ": the name still leads to the file\n";
      replacement.give_back(&error);
      continue;
    }
    EXPECT_EQ(replacement.take_place(read_, input_, &error), Outcome::kChanged)
        << error_text(error);
    let_go();
    if (c.left != nullptr) {
      EXPECT_EQ(slurp(at("target")), c.left);
    } else if (fs::exists(at("target"))) {
      EXPECT_NE(slurp(at("target")), "new\r\n");
    }
    EXPECT_EQ(temporaries(), 0) << "the new file is gone";
  }
}

// Dropped before it took the place, the new file is removed, and the old
// file is as it was.
TEST_F(ReplacementFileTest, DroppedLeavesNothingBehind) {
  {
    ReplacementFile replacement;
    start(replacement);
    SystemError error = 0;
    close_file(original_, &error);
  }
  EXPECT_EQ(names(), std::vector<std::string>{"target"});
  EXPECT_EQ(slurp(at("target")), "old\r\n");
  EXPECT_EQ(access_list_of(at("target").wstring()), before_);
}
}  // namespace
