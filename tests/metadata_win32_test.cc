// What the replacement on Windows keeps besides the contents, and what the
// proof compares: the access list from the new file's creation on, the
// attributes and the creation time.
#include <windows.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <iostream>
#include <string>

#include "in_place/metadata.h"
#include "in_place/replacement_file.h"
#include "platform/platform.h"
#include "replacement_file_win32_test.h"
#include "security_win32.h"

namespace {

namespace fs = std::filesystem;

// While it is written, the new file grants exactly what the old one does,
// and in its place it keeps that access list: the folder's defaults, which
// let everyone read, never reach it.
TEST_F(ReplacementFileTest, GrantsWhatTheOldFileGrantsFromItsCreationOn) {
  ReplacementFile replacement;
  start(replacement);
  const std::vector<std::string> present = names();
  ASSERT_EQ(present.size(), 2u);
  const std::string temporary = present[0] == "target" ? present[1] : present[0];
  EXPECT_EQ(temporary.rfind("target.", 0), 0u) << temporary;
  // Named as unfinished while it is written.
  EXPECT_EQ(temporary.size(), std::string("target.").size() + 6 + std::string(".unfinished").size())
      << temporary;
  EXPECT_EQ(temporary.substr(temporary.size() - 11), ".unfinished") << temporary;
  const HANDLE handle = reinterpret_cast<HANDLE>(replacement.handle());
  const AccessList writing = access_list_of(handle);
  EXPECT_EQ(writing, before_) << writing.text << " instead of " << before_.text;
  EXPECT_FALSE(writing.grants_everyone()) << writing.text;
  EXPECT_EQ(slurp(at("target")), "old\r\n");

  finish(replacement);
  SystemError error = 0;
  ASSERT_EQ(replacement.take_place(read_, input_, &error), Outcome::kDone) << error_text(error);
  ASSERT_EQ(replacement.keep_place(&error), Outcome::kDone) << error_text(error);
  EXPECT_EQ(slurp(at("target")), "new\r\n");
  const AccessList after = access_list_of(at("target").wstring());
  EXPECT_EQ(after, before_) << after.text << " instead of " << before_.text;
  EXPECT_TRUE(replacement.left_behind().name.empty());
  let_go();  // the old file, kept by the run's input to the end, goes with it
  EXPECT_EQ(names(), std::vector<std::string>{"target"});
}

// The attributes that say how a file is shown and kept travel too, and
// the proof compares them with the old file's: one set on the old file
// after the copy is a change, even while it is held (holding it keeps out
// writers, not a change of attributes or access list) and when no time
// moved.
TEST_F(ReplacementFileTest, KeepsAndComparesTheAttributes) {
  constexpr DWORD kShown = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED |
                           FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_TEMPORARY;
  const auto prepare = [this] {
    SetFileAttributesW(at("target").c_str(), FILE_ATTRIBUTE_NORMAL);
    spit(at("target"), "old\r\n");
    ASSERT_TRUE(SetFileAttributesW(at("target").c_str(), kShown));
    ASSERT_TRUE(grant_owner_and_system_only(at("target").wstring()));
    read_target();
  };
  ASSERT_NO_FATAL_FAILURE(prepare());
  // What this file system keeps of them (Wine keeps hidden and system).
  const DWORD kept = GetFileAttributesW(at("target").c_str()) & kShown;
  EXPECT_NE(kept, 0u);
  // Made long ago, where the file system keeps a creation time of its own.
  const auto created = [this] {
    WIN32_FILE_ATTRIBUTE_DATA data = {};
    GetFileAttributesExW(at("target").c_str(), GetFileExInfoStandard, &data);
    return (std::uint64_t{data.ftCreationTime.dwHighDateTime} << 32) |
           data.ftCreationTime.dwLowDateTime;
  };
  {
    const HANDLE file = open_target(FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE |
                                                               FILE_SHARE_DELETE);
    const FILETIME long_ago = {0, 0x01c00000};
    SetFileTime(file, &long_ago, nullptr, nullptr);
    CloseHandle(file);
  }
  const std::uint64_t old_creation = created();
  {
    ReplacementFile replacement;
    ASSERT_NO_FATAL_FAILURE(replace(replacement));
  }
  let_go();
  EXPECT_EQ(GetFileAttributesW(at("target").c_str()) & kShown, kept);
  if (old_creation == (std::uint64_t{0x01c00000} << 32)) {
    EXPECT_EQ(created(), old_creation) << "the creation time is not kept";
  } else {
    std::cout << "[ SKIPPED  ] this file system keeps no creation time of its own\n";
  }
  EXPECT_EQ(slurp(at("target")), "new\r\n");

  const struct {
    const char* what;
    void (*change)(const fs::path& target);
  } changes[] = {
      {"shown again",
       [](const fs::path& target) { SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_NORMAL); }},
      {"granted to everyone",
       [](const fs::path& target) {
         PSECURITY_DESCRIPTOR everyone = nullptr;
         ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;WD)", SDDL_REVISION_1,
                                                              &everyone, nullptr);
         SetFileSecurityW(target.c_str(), DACL_SECURITY_INFORMATION, everyone);
         LocalFree(everyone);
       }},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(prepare());
    ReplacementFile replacement;
    ASSERT_NO_FATAL_FAILURE(take(replacement));
    SystemError error = 0;
    bool same = false;
    ASSERT_TRUE(same_metadata(input_, kept_, &same, &error)) << error_text(error);
    EXPECT_TRUE(same);
    c.change(at("target"));
    ASSERT_TRUE(same_metadata(input_, kept_, &same, &error)) << error_text(error);
    EXPECT_FALSE(same) << "a difference the proof did not see";
    ASSERT_EQ(replacement.give_back(&error), Outcome::kDone);
    let_go();
  }
}

}  // namespace
