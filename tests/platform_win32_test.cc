// The Windows platform itself: which file a handle or a name is, the run's
// lock, the place a name leads to, messages on standard error, and the
// random source. (The replacement that an in-place run writes:
// replacement_file_win32_test.cc and metadata_win32_test.cc.)
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform_win32_test.h"
#include "in_place/place.h"

namespace {

namespace fs = std::filesystem;
using Kind = FileIdentity::Kind;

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
