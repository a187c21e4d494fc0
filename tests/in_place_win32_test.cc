// What an in-place run keeps on Windows: the access list, named streams,
// extended attributes, compression, sparseness and encryption, and folders
// of any name; what it refuses (an offline file); and what it leaves when
// it is ended from outside (nothing).
#include <windows.h>
#include <winioctl.h>
#include <winternl.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "dedupe_process.h"
#include "end_to_end_win32.h"
#include "security_win32.h"

namespace {

namespace fs = std::filesystem;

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

// Whether `folder` holds the new file of an in-place result for outfile.euc.
bool holds_new_file(const fs::path& folder) {
  for (const std::string& name : names_in(folder)) {
    if (name.rfind("outfile.euc.", 0) == 0) return true;
  }
  return false;
}

// Ended from outside while it writes its in-place result (as Windows ends a
// process whose console is closed, or by the Task Manager), a run leaves no
// partial result beside the input, which stays as it was.
TEST_F(DedupeTest, InPlaceRunEndedWhileItWritesLeavesNothing) {
  std::string sorted;
  const std::string input = numbered_lines(1000000, 1, &sorted);
  write_input(input);
  ASSERT_TRUE(CreateHardLinkW(in_dir("outfile.euc").c_str(), in_dir("infile.euc").c_str(),
                              nullptr));
  constexpr UINT kEnded = 77;
  bool seen = false;
  Launch launch;
  launch.while_running = [&] {
    const HANDLE dedupe = started_dedupe();
    ASSERT_NE(dedupe, nullptr) << "no dedupe process found";
    while (WaitForSingleObject(dedupe, 0) == WAIT_TIMEOUT) {
      if (holds_new_file(dir_)) {
        seen = true;
        TerminateProcess(dedupe, kEnded);
        break;
      }
    }
    CloseHandle(dedupe);
  };
  const Outcome outcome = run(launch);
  ASSERT_TRUE(seen) << "the run was over before its new file was seen";
  EXPECT_EQ(outcome.status, static_cast<int>(kEnded));
  // The system removes the new file as it closes the ended process's
  // handles.
  const std::vector<std::string> expected = {"duplicates.euc", "infile.euc", "outfile.euc"};
  for (int wait = 0; wait < 200 && names_in(dir_) != expected; ++wait) Sleep(10);
  EXPECT_EQ(names_in(dir_), expected);
  EXPECT_TRUE(file("infile.euc") == input);
  EXPECT_TRUE(file("outfile.euc") == input) << "the input sorted onto itself changed";
}


// What a file may have besides its contents and its access list, given by
// the test and checked on an in-place result: each kept, never dropped.
// File systems and systems that cannot give a file one of them (Wine gives
// none: it has no named streams, no extended attributes, no compression and
// no encryption) skip that case, and say so.
struct Kept {
  const char* what;
  bool (*give)(const fs::path& file);  // false: this system cannot
  bool (*has)(const fs::path& file);
};

DWORD attributes_of(const fs::path& file) { return GetFileAttributesW(file.c_str()); }

bool has_stream(const fs::path& file, const std::wstring& name) {
  WIN32_FIND_STREAM_DATA data;
  const HANDLE find = FindFirstStreamW(file.c_str(), FindStreamInfoStandard, &data, 0);
  if (find == INVALID_HANDLE_VALUE) return false;
  bool found = false;
  do {
    found = found || name == data.cStreamName;
  } while (!found && FindNextStreamW(find, &data));
  FindClose(find);
  return found;
}

constexpr char kZone[] = "[ZoneTransfer]\r\nZoneId=3\r\n";

using EaCall = LONG(NTAPI*)(HANDLE, PIO_STATUS_BLOCK, PVOID, ULONG);
struct Ea {
  ULONG next;
  UCHAR flags;
  UCHAR name_length;
  USHORT value_length;
  char name_and_value[32];
};
constexpr char kEaName[] = "DEDUPE.KEPT";
constexpr char kEaValue[] = "value";

bool set_extended_attribute(const fs::path& file) {
  const auto set = native_call<EaCall>("NtSetEaFile");
  const HANDLE handle = CreateFileW(file.c_str(), FILE_WRITE_EA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_EXISTING, 0, nullptr);
  Ea ea = {};
  ea.name_length = sizeof kEaName - 1;
  ea.value_length = sizeof kEaValue - 1;
  std::memcpy(ea.name_and_value, kEaName, sizeof kEaName);
  std::memcpy(ea.name_and_value + sizeof kEaName, kEaValue, sizeof kEaValue - 1);
  IO_STATUS_BLOCK status = {};
  const bool done = set != nullptr && handle != INVALID_HANDLE_VALUE &&
                    set(handle, &status, &ea, sizeof ea) >= 0;
  if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  return done;
}

bool has_extended_attribute(const fs::path& file) {
  using Query = LONG(NTAPI*)(HANDLE, PIO_STATUS_BLOCK, PVOID, ULONG, BOOLEAN, PVOID, ULONG,
                             PULONG, BOOLEAN);
  const auto query = native_call<Query>("NtQueryEaFile");
  const HANDLE handle = CreateFileW(file.c_str(), FILE_READ_EA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_EXISTING, 0, nullptr);
  char list[4096] = {};
  IO_STATUS_BLOCK status = {};
  const bool read = query != nullptr && handle != INVALID_HANDLE_VALUE &&
                    query(handle, &status, list, sizeof list, FALSE, nullptr, 0, nullptr, TRUE) >= 0;
  if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  const std::string bytes(list, sizeof list);
  return read && bytes.find(std::string(kEaName) + '\0' + kEaValue) != std::string::npos;
}

bool control(const fs::path& file, DWORD code, const void* in, DWORD size) {
  const HANDLE handle = CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                    0, nullptr);
  DWORD done = 0;
  const bool ok = handle != INVALID_HANDLE_VALUE &&
                  DeviceIoControl(handle, code, const_cast<void*>(in), size, nullptr, 0, &done,
                                  nullptr);
  if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  return ok;
}

const Kept kKept[] = {
    {"a named stream (where the file came from)",
     [](const fs::path& file) {
       spit(file.wstring() + L":Zone.Identifier", kZone);
       return has_stream(file, L":Zone.Identifier:$DATA");
     },
     [](const fs::path& file) {
       return has_stream(file, L":Zone.Identifier:$DATA") &&
              slurp(file.wstring() + L":Zone.Identifier") == kZone;
     }},
    {"an extended attribute", set_extended_attribute, has_extended_attribute},
    {"compression",
     [](const fs::path& file) {
       const USHORT format = COMPRESSION_FORMAT_DEFAULT;
       return control(file, FSCTL_SET_COMPRESSION, &format, sizeof format) &&
              (attributes_of(file) & FILE_ATTRIBUTE_COMPRESSED);
     },
     [](const fs::path& file) { return (attributes_of(file) & FILE_ATTRIBUTE_COMPRESSED) != 0; }},
    {"sparseness",
     [](const fs::path& file) {
       FILE_SET_SPARSE_BUFFER sparse = {TRUE};
       return control(file, FSCTL_SET_SPARSE, &sparse, sizeof sparse) &&
              (attributes_of(file) & FILE_ATTRIBUTE_SPARSE_FILE);
     },
     [](const fs::path& file) { return (attributes_of(file) & FILE_ATTRIBUTE_SPARSE_FILE) != 0; }},
    {"encryption",
     [](const fs::path& file) {
       return EncryptFileW(file.c_str()) && (attributes_of(file) & FILE_ATTRIBUTE_ENCRYPTED);
     },
     [](const fs::path& file) { return (attributes_of(file) & FILE_ATTRIBUTE_ENCRYPTED) != 0; }},
};

TEST_F(DedupeTest, InPlaceRunKeepsWhatTheFileHas) {
  const std::string input = crlf_lines({"b", "a", "b"});
  std::string skipped;
  for (const Kept& c : kKept) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    write_input(input);
    if (!c.give(in_dir("infile.euc"))) {
      skipped += std::string(skipped.empty() ? "" : ", ") + c.what;
      continue;
    }
    ASSERT_TRUE(CreateHardLinkW(in_dir("outfile.euc").c_str(), in_dir("infile.euc").c_str(),
                                nullptr));
    const Outcome outcome = run();
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(file("outfile.euc"), crlf_lines({"a", "b"}));
    EXPECT_TRUE(c.has(in_dir("outfile.euc"))) << "dropped";
    EXPECT_EQ(names_in(dir_),
              (std::vector<std::string>{"duplicates.euc", "infile.euc", "outfile.euc"}));
  }
  if (!skipped.empty()) {
    std::cout << "[ SKIPPED  ] this system cannot give a file " << skipped << "\n";
  }
}

// A file whose contents a storage service has taken offline is something
// no new file can be: the run refuses it before it writes anything, and the
// file stays as it was. (Wine keeps no such attribute, and skips.)
TEST_F(DedupeTest, InPlaceRunRefusesAnOfflineFile) {
  const std::string input = crlf_lines({"b", "a", "b"});
  write_input(input);
  if (!SetFileAttributesW(in_dir("infile.euc").c_str(), FILE_ATTRIBUTE_OFFLINE) ||
      !(attributes_of(in_dir("infile.euc")) & FILE_ATTRIBUTE_OFFLINE)) {
    GTEST_SKIP() << "this system keeps no offline attribute";
  }
  ASSERT_TRUE(CreateHardLinkW(in_dir("outfile.euc").c_str(), in_dir("infile.euc").c_str(),
                              nullptr));
  const Outcome outcome = run();
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.err,
            "dedupe: outfile.euc: its contents are offline, which an in-place result cannot "
            "keep\n");
  EXPECT_EQ(file("outfile.euc"), input);
  EXPECT_EQ(names_in(dir_),
            (std::vector<std::string>{"duplicates.euc", "infile.euc", "outfile.euc"}));
}

}  // namespace
