// The Windows platform itself: which file a handle or a name is, the
// replacement that an in-place run writes, messages on standard error, and
// the random source.
#include <windows.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "scratch_folder.h"
#include "security_win32.h"
#include "in_place/metadata.h"
#include "in_place/place.h"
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
  const FileHandle holder = open_for_writing(utf8("file").c_str(), Create::kYes, &error);
  ASSERT_NE(holder, kNoFile) << error_text(error);
  const FileIdentity before = of_file(reinterpret_cast<HANDLE>(holder));
  ASSERT_EQ(lock_for_run(holder, &error), RunLock::kHeld) << error_text(error);
  EXPECT_TRUE(of_file(reinterpret_cast<HANDLE>(holder)).is_same_version(before));

  const FileHandle other = open_for_writing(utf8("file").c_str(), Create::kYes, &error);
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
// its creation to its place, step by step as the run takes them: the old
// file held, then kept or given back.
class ReplacementFileTest : public PlatformTest {
 protected:
  using Outcome = ReplacementFile::Outcome;

  void SetUp() override {
    PlatformTest::SetUp();
    spit(at("target"), "old\r\n");
    ASSERT_TRUE(grant_owner_and_system_only(at("target").wstring()));
    before_ = access_list_of(at("target").wstring());
    ASSERT_TRUE(before_.read);
    ASSERT_FALSE(before_.grants_everyone()) << before_.text;
    read_target();
  }
  void TearDown() override {
    let_go();
    PlatformTest::TearDown();
  }

  // The target as a run reads it: open to the end of the run, its identity
  // in `read_`.
  void read_target() {
    let_go();
    SystemError error = 0;
    input_ = open_for_reading(utf8("target").c_str(), &error);
    ASSERT_NE(input_, kNoFile) << error_text(error);
    ASSERT_TRUE(identity_of_file(input_, &read_, &error)) << error_text(error);
  }
  void let_go() {
    SystemError error = 0;
    if (input_ != kNoFile) close_file(input_, &error);
    input_ = kNoFile;
  }

  // Opens the target as the run opens an output, and starts its
  // replacement with a line written.
  void start(ReplacementFile& replacement) {
    SystemError error = 0;
    original_ = open_for_writing(utf8("target").c_str(), Create::kYes, &error);
    ASSERT_NE(original_, kNoFile) << error_text(error);
    ASSERT_EQ(replacement.create(utf8("target").c_str(), original_, &error), Outcome::kDone)
        << error_text(error);
    ASSERT_EQ(write_file(replacement.handle(), "new\r\n", 5, &error), 5u);
  }

  // Everything the run does before the old file is held, the old file's
  // output handle closed last.
  void finish(ReplacementFile& replacement) {
    SystemError error = 0;
    ASSERT_TRUE(keep_metadata(original_, replacement.handle(), &kept_, &error))
        << error_text(error);
    ASSERT_TRUE(replacement.sync(&error)) << error_text(error);
    ASSERT_TRUE(close_file(original_, &error));
  }

  // Up to the old file held, in a place that did not change.
  void take(ReplacementFile& replacement) {
    ASSERT_NO_FATAL_FAILURE(start(replacement));
    ASSERT_NO_FATAL_FAILURE(finish(replacement));
    SystemError error = 0;
    ASSERT_EQ(replacement.take_place(read_, input_, &error), Outcome::kDone)
        << error_text(error);
  }

  // All of it.
  void replace(ReplacementFile& replacement) {
    ASSERT_NO_FATAL_FAILURE(take(replacement));
    SystemError error = 0;
    bool same = false;
    ASSERT_TRUE(same_metadata(input_, kept_, &same, &error)) << error_text(error);
    EXPECT_TRUE(same) << "the new file is not what the old one is";
    ASSERT_EQ(replacement.keep_place(&error), Outcome::kDone) << error_text(error);
  }

  // Opens the target as another program would; INVALID_HANDLE_VALUE, with
  // the error in GetLastError, when it is refused.
  HANDLE open_target(DWORD access, DWORD share) const {
    return CreateFileW(at("target").c_str(), access, share, nullptr, OPEN_EXISTING, 0, nullptr);
  }

  AccessList before_;
  MetadataRecord kept_;  // what the new file was given
  FileIdentity read_;
  FileHandle input_ = kNoFile;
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
  ASSERT_EQ(replacement.take_place(read_, input_, &error), Outcome::kDone) << error_text(error);
  ASSERT_EQ(replacement.keep_place(&error), Outcome::kDone) << error_text(error);
  EXPECT_EQ(slurp(at("target")), "new\r\n");
  const AccessList after = access_list_of(at("target").wstring());
  EXPECT_EQ(after, before_) << after.text << " instead of " << before_.text;
  EXPECT_TRUE(replacement.left_behind().name.empty());
  let_go();  // the old file, kept by the run's input to the end, goes with it
  EXPECT_EQ(names(), std::vector<std::string>{"target"});
}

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

// The place a name leads to, whether a file is there yet or not: one place
// however the name is spelled, as the volume compares names, and the same
// as the place of the file once it exists.
TEST_F(PlatformTest, PlaceOfANameIgnoresCaseAndSpelling) {
  fs::create_directory(at("sub"));
  const auto place = [](const std::string& name) {
    FilePlace found;
    SystemError error = 0;
    EXPECT_TRUE(place_of(name.c_str(), &found, &error)) << name << ": " << error_text(error);
    return found;
  };
  const std::string folder = dir_.string();
  const struct {
    const char* what;
    std::string a;
    std::string b;
    bool same;
  } cases[] = {
      {"case, missing", folder + "\\Outfile.euc", folder + "\\OUTFILE.EUC", true},
      {"case, beyond ASCII", folder + "\\\xc3\xa9t\xc3\xa9.euc", folder + "\\\xc3\x89T\xc3\x89.EUC",
       true},
      {"through ..", folder + "\\sub\\..\\outfile.euc", folder + "\\outfile.euc", true},
      {"slashes", folder + "/sub/x", folder + "\\SUB\\X", true},
      {"trailing dot", folder + "\\outfile.euc.", folder + "\\outfile.euc", true},
      {"another folder", folder + "\\sub\\outfile.euc", folder + "\\outfile.euc", false},
      {"another name", folder + "\\outfile.euc", folder + "\\outfile.eu", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(place(c.a).is_same(place(c.b)), c.same);
  }
  const FilePlace missing = place(folder + "\\OutFile.Euc");
  spit(at("outfile.euc"), "x");
  EXPECT_TRUE(place(folder + "\\OUTFILE.EUC").is_same(missing)) << "a file there now";

  FilePlace found;
  SystemError error = 0;
  EXPECT_FALSE(place_of((folder + "\\missing\\outfile.euc").c_str(), &found, &error));
  EXPECT_TRUE(error == ERROR_PATH_NOT_FOUND || error == ERROR_FILE_NOT_FOUND)
      << error_text(error);
}

// A link to a missing file leads to the place where the file would be
// made: the link and its target's name are one output before either
// exists.
TEST_F(PlatformTest, PlaceOfADanglingLinkIsItsTarget) {
  if (!CreateSymbolicLinkW(at("link").c_str(), L"target.euc",
                           SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) ||
      !fs::is_symlink(at("link"))) {
    GTEST_SKIP() << "this system makes no symbolic links here (Wine makes none), error "
                 << GetLastError();
  }
  FilePlace link;
  FilePlace target;
  SystemError error = 0;
  ASSERT_TRUE(place_of(utf8("link").c_str(), &link, &error)) << error_text(error);
  ASSERT_TRUE(place_of(utf8("TARGET.euc").c_str(), &target, &error)) << error_text(error);
  EXPECT_TRUE(link.is_same(target));
  EXPECT_FALSE(fs::exists(at("target.euc"))) << "nothing is created";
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
