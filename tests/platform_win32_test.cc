// The Windows platform itself: which file a handle or a name is, the
// replacement that an in-place run writes, messages on standard error, and
// the random source.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "scratch_folder.h"
#include "security_win32.h"
#include "in_place/replacement_file.h"

namespace {

namespace fs = std::filesystem;
using Kind = FileIdentity::Kind;

class PlatformTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_scratch_folder("platform");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path at(const char* name) const { return dir_ / name; }
  std::string utf8(const char* name) const { return at(name).string(); }
  static void spit(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
  }
  static std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // The new files a replacement left in the folder.
  int temporaries() const {
    int count = 0;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      count += entry.path().filename().string().rfind("target.", 0) == 0;
    }
    return count;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      found.push_back(entry.path().filename().string());
    }
    return found;
  }

  static FileIdentity of_file(HANDLE file) {
    FileIdentity identity;
    SystemError error = 0;
    EXPECT_TRUE(identity_of_file(reinterpret_cast<FileHandle>(file), &identity, &error))
        << error_text(error);
    return identity;
  }
  FileIdentity of_name(const std::string& name) const {
    FileIdentity identity;
    SystemError error = 0;
    EXPECT_TRUE(identity_of_target(name.c_str(), &identity, &error)) << error_text(error);
    return identity;
  }

  fs::path dir_;
};

// What each kind of handle and name is. Only files on a disk hold data; a
// console, a pipe, NUL and the null handle of a process started without
// standard output are no file, and tell so without failing.
TEST_F(PlatformTest, IdentityKinds) {
  spit(at("file"), "four");
  ASSERT_TRUE(CreateHardLinkW(at("hard").c_str(), at("file").c_str(), nullptr));
  const HANDLE file = CreateFileW(at("file").c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                                  nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  const FileIdentity opened = of_file(file);
  EXPECT_EQ(opened.kind, Kind::kRegular);
  EXPECT_EQ(opened.size, 4u);
  EXPECT_NE(opened.modified, 0);
  EXPECT_TRUE(opened.is_same_version(of_file(file)));
  EXPECT_TRUE(of_name(utf8("file")).is_same_file(opened));
  EXPECT_TRUE(of_name(utf8("hard")).is_same_file(opened)) << "a hard link is the same file";

  const struct {
    const char* what;
    std::string name;
    Kind kind;
  } names[] = {
      {"no such file", utf8("missing"), Kind::kNone},
      {"no such folder", utf8("missing") + "\\file", Kind::kNone},
      {"a folder", dir_.string(), Kind::kOther},
      {"the null device", "NUL", Kind::kOther},
  };
  for (const auto& c : names) {
    SCOPED_TRACE(c.what);
    const FileIdentity identity = of_name(c.name);
    EXPECT_EQ(identity.kind, c.kind);
    EXPECT_FALSE(identity.holds_data());
    EXPECT_FALSE(identity.is_same_file(identity));
  }

  HANDLE reader = nullptr;
  HANDLE writer = nullptr;
  ASSERT_TRUE(CreatePipe(&reader, &writer, nullptr, 0));
  const HANDLE null_device = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_WRITE, nullptr,
                                         OPEN_EXISTING, 0, nullptr);
  const struct {
    const char* what;
    HANDLE handle;
  } others[] = {{"a pipe", writer}, {"the null device", null_device}, {"no handle", nullptr}};
  for (const auto& c : others) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(of_file(c.handle).kind, Kind::kOther);
  }
  CloseHandle(reader);
  CloseHandle(writer);
  CloseHandle(null_device);

  // A handle that is no handle at all cannot be told from a file: it is a
  // failure, never "some other file".
  FileIdentity identity;
  SystemError error = 0;
  EXPECT_FALSE(identity_of_file(FileHandle{0x7ffffff0}, &identity, &error));
  EXPECT_EQ(error, ERROR_INVALID_HANDLE);

  // Written to, the file is another version of the same file.
  spit(at("hard"), "longer now");
  ASSERT_EQ(slurp(at("file")), "longer now");
  const FileIdentity written = of_file(file);
  EXPECT_TRUE(written.is_same_file(opened));
  EXPECT_FALSE(written.is_same_version(opened));
  CloseHandle(file);
}

// A name whose file is being deleted leads to no file the run could open:
// that is no failure of the run.
TEST_F(PlatformTest, FileBeingDeletedIsNoFailure) {
  spit(at("going"), "x");
  const HANDLE going = CreateFileW(at("going").c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(going, INVALID_HANDLE_VALUE);
  FILE_DISPOSITION_INFO remove = {TRUE};
  ASSERT_TRUE(SetFileInformationByHandle(going, FileDispositionInfo, &remove, sizeof remove));
  const FileIdentity identity = of_name(utf8("going"));
  // Windows refuses every open of it (kNone); Wine still opens it.
  EXPECT_TRUE(identity.kind == Kind::kNone || identity.kind == Kind::kRegular);
  CloseHandle(going);
}

// The run's claim on an output: a second claim, through any other handle,
// finds it taken, until the handle that holds it closes. It is a lock on a
// byte far past the data: the file itself, its identity and version, and
// what any other program reads or writes meanwhile are untouched.
TEST_F(PlatformTest, RunLockKeepsOutOnlyAnotherRun) {
  spit(at("file"), "data\r\n");
  SystemError error = 0;
  const FileHandle holder = open_for_writing(utf8("file").c_str(), &error);
  ASSERT_NE(holder, kNoFile) << error_text(error);
  const FileIdentity before = of_file(reinterpret_cast<HANDLE>(holder));
  ASSERT_EQ(lock_for_run(holder, &error), RunLock::kHeld) << error_text(error);
  EXPECT_TRUE(of_file(reinterpret_cast<HANDLE>(holder)).is_same_version(before));

  const FileHandle other = open_for_writing(utf8("file").c_str(), &error);
  ASSERT_NE(other, kNoFile) << error_text(error);
  error = 0;
  EXPECT_EQ(lock_for_run(other, &error), RunLock::kInUse);
  EXPECT_EQ(error, 0);

  const HANDLE program = CreateFileW(at("file").c_str(), GENERIC_READ | GENERIC_WRITE,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                     0, nullptr);
  ASSERT_NE(program, INVALID_HANDLE_VALUE);
  char read[16] = {};
  DWORD count = 0;
  EXPECT_TRUE(ReadFile(program, read, sizeof read, &count, nullptr)) << GetLastError();
  EXPECT_EQ(std::string(read, count), "data\r\n");
  EXPECT_TRUE(WriteFile(program, "more\r\n", 6, &count, nullptr)) << GetLastError();
  LARGE_INTEGER cut = {};
  cut.QuadPart = 4;
  EXPECT_TRUE(SetFilePointerEx(program, cut, nullptr, FILE_BEGIN) && SetEndOfFile(program))
      << GetLastError();
  CloseHandle(program);
  EXPECT_EQ(slurp(at("file")), "data");

  ASSERT_TRUE(close_file(holder, &error));
  EXPECT_EQ(lock_for_run(other, &error), RunLock::kHeld) << error_text(error);
  close_file(other, &error);
}

// The replacement of a file that grants only its owner and the system, from
// its creation to its place.
class ReplacementFileTest : public PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    spit(at("target"), "old\r\n");
    ASSERT_TRUE(grant_owner_and_system_only(at("target").wstring()));
    before_ = access_list_of(at("target").wstring());
    ASSERT_TRUE(before_.read);
    ASSERT_FALSE(before_.grants_everyone()) << before_.text;
    read_target();
  }

  // The target as a run reads it, into `read_`.
  void read_target() {
    SystemError error = 0;
    const FileHandle reader = open_for_reading(utf8("target").c_str(), &error);
    ASSERT_NE(reader, kNoFile) << error_text(error);
    ASSERT_TRUE(identity_of_file(reader, &read_, &error)) << error_text(error);
    close_file(reader, &error);
  }

  // Opens the target as the run opens an output, and starts its
  // replacement with a line written.
  void start(ReplacementFile& replacement) {
    SystemError error = 0;
    original_ = open_for_writing(utf8("target").c_str(), &error);
    ASSERT_NE(original_, kNoFile) << error_text(error);
    ASSERT_EQ(replacement.create(utf8("target").c_str(), original_, &error),
              ReplacementFile::Outcome::kDone)
        << error_text(error);
    ASSERT_EQ(write_file(replacement.handle(), "new\r\n", 5, &error), 5u);
  }

  // Everything the run does before putting the result in place, the old
  // file's handle closed last.
  void finish(ReplacementFile& replacement) {
    SystemError error = 0;
    ASSERT_TRUE(replacement.keep_metadata(original_, &error)) << error_text(error);
    ASSERT_TRUE(replacement.sync(&error)) << error_text(error);
    ASSERT_TRUE(close_file(original_, &error));
  }

  // All of it, into a place that did not change.
  void replace(ReplacementFile& replacement) {
    ASSERT_NO_FATAL_FAILURE(start(replacement));
    ASSERT_NO_FATAL_FAILURE(finish(replacement));
    SystemError error = 0;
    ASSERT_EQ(replacement.put_in_place(read_, &error), ReplacementFile::Outcome::kDone)
        << error_text(error);
  }

  AccessList before_;
  FileIdentity read_;
  FileHandle original_ = kNoFile;
};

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
  EXPECT_EQ(temporary.size(), std::string("target.").size() + 6) << temporary;
  const HANDLE handle = reinterpret_cast<HANDLE>(replacement.handle());
  const AccessList writing = access_list_of(handle);
  EXPECT_EQ(writing, before_) << writing.text << " instead of " << before_.text;
  EXPECT_FALSE(writing.grants_everyone()) << writing.text;
  EXPECT_EQ(slurp(at("target")), "old\r\n");

  finish(replacement);
  SystemError error = 0;
  ASSERT_EQ(replacement.put_in_place(read_, &error), ReplacementFile::Outcome::kDone)
      << error_text(error);
  EXPECT_EQ(slurp(at("target")), "new\r\n");
  const AccessList after = access_list_of(at("target").wstring());
  EXPECT_EQ(after, before_) << after.text << " instead of " << before_.text;
  EXPECT_EQ(names(), std::vector<std::string>{"target"});
}

// The result in its place is held open for the run's claim alone (see
// ReplacementTest), never with the new file's right to delete: while the
// run ends, programs that share neither writing nor deleting with others
// open it, and anyone may rename it away.
TEST_F(ReplacementFileTest, ResultInPlaceHindersNoOne) {
  ReplacementFile replacement;
  ASSERT_NO_FATAL_FAILURE(replace(replacement));
  const HANDLE reader = CreateFileW(at("target").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(reader, INVALID_HANDLE_VALUE) << "refused: " << GetLastError();
  CloseHandle(reader);
  EXPECT_TRUE(MoveFileW(at("target").c_str(), at("moved").c_str())) << GetLastError();
  EXPECT_EQ(slurp(at("moved")), "new\r\n");
}

// The attributes that say how a file is shown and kept travel too.
TEST_F(ReplacementFileTest, KeepsTheAttributes) {
  ASSERT_TRUE(SetFileAttributesW(at("target").c_str(),
                                 FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED));
  read_target();
  ReplacementFile replacement;
  ASSERT_NO_FATAL_FAILURE(replace(replacement));
  const DWORD attributes = GetFileAttributesW(at("target").c_str());
  EXPECT_TRUE(attributes & FILE_ATTRIBUTE_HIDDEN) << std::hex << attributes;
  EXPECT_EQ(slurp(at("target")), "new\r\n");
}

// Whatever took the old file's place, or changed it, after the run let go
// of it is kept as it is, and the new file is removed at once.
TEST_F(ReplacementFileTest, LeavesAPlaceThatChangedAsItIs) {
  const struct {
    const char* what;
    void (*change)(const fs::path& target);
    const char* left;  // in the place afterwards; nullptr: nothing
  } cases[] = {
      {"saved anew by rename",
       [](const fs::path& target) {
         spit(target.string() + ".saved", "saved\r\n");
         MoveFileExW((target.wstring() + L".saved").c_str(), target.c_str(),
                     MOVEFILE_REPLACE_EXISTING);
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
                                         FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr,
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
      {"granted to its owner alone",
       [](const fs::path& target) { grant_owner_and_system_only(target.wstring()); }, "old\r\n"},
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
    fs::remove_all(at("target"));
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
    EXPECT_EQ(replacement.put_in_place(read_, &error), ReplacementFile::Outcome::kChanged)
        << error_text(error);
    if (c.left != nullptr) {
      EXPECT_EQ(slurp(at("target")), c.left);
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

// A message written to a file or a pipe holds the console's code page (the
// OEM code page without a console), one write, its LF as it is.
TEST_F(PlatformTest, MessageToAFileIsInTheConsoleCodePage) {
  UINT code_page = GetConsoleOutputCP();
  if (code_page == 0) code_page = GetOEMCP();
  const struct {
    UINT code_page;
    const char* bytes;
  } expected[] = {
      {437, "dedupe: \x82t\x82 \x81\n"},
      {850, "dedupe: \x82t\x82 \x81\n"},
      {1252, "dedupe: \xe9t\xe9 \xfc\n"},
      {65001, "dedupe: \xc3\xa9t\xc3\xa9 \xc3\xbc\n"},
  };
  const char* want = nullptr;
  for (const auto& e : expected) {
    if (e.code_page == code_page) want = e.bytes;
  }
  if (want == nullptr) GTEST_SKIP() << "no expected bytes for code page " << code_page;
  const HANDLE file = CreateFileW(at("stderr").c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                  CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  write_message(reinterpret_cast<FileHandle>(file), "dedupe: \xc3\xa9t\xc3\xa9 \xc3\xbc\n");
  CloseHandle(file);
  EXPECT_EQ(slurp(at("stderr")), want) << "code page " << code_page;
  write_message(0, "dedupe: nowhere to go\n");  // no standard error: nothing happens
}

TEST(Random, FillsWithBytesThatDiffer) {
  unsigned char first[32] = {};
  unsigned char second[32] = {};
  SystemError error = 0;
  ASSERT_TRUE(fill_random(first, sizeof first, &error));
  ASSERT_TRUE(fill_random(second, sizeof second, &error));
  EXPECT_EQ(error, 0);
  EXPECT_NE(std::string(first, first + 32), std::string(second, second + 32));
}

}  // namespace
