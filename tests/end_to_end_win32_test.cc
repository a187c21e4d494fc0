// End-to-end failures that only Windows produces: a file that another
// process holds without write sharing, and a pipe without a reader, which
// fails the write instead of ending the process by a signal. And what an
// in-place run keeps on Windows: the access list, and folders of any name;
// what it leaves when it is ended from outside (nothing); and how two runs
// keep out of each other's way.
#include <windows.h>
#include <winioctl.h>
#include <winternl.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <iostream>
#include <filesystem>
#include <string>
#include <vector>

#include "dedupe_process.h"
#include "security_win32.h"
#include "system_text_win32.h"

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

// `count` different lines, "line0000000" on, in a shuffled order (a step
// through them that no count here shares a factor with), each written
// `times` times in a row. Sorted, they are in the order of their numbers.
std::string numbered_lines(int count, int times, std::string* sorted) {
  const auto line = [](int number) {
    char text[16];
    std::snprintf(text, sizeof text, "line%07d\r\n", number);
    return std::string(text);
  };
  std::string lines;
  for (long long i = 0; i < count; ++i) {
    const std::string one = line(static_cast<int>(i * 7919 % count));
    for (int time = 0; time < times; ++time) lines += one;
  }
  sorted->clear();
  for (int number = 0; number < count; ++number) *sorted += line(number);
  return lines;
}

// Another run, as far as dedupe can tell: the lock that every run holds on
// an output it writes, on the byte at 2^62, far past any data.
class AnotherRunsLock {
 public:
  explicit AnotherRunsLock(const fs::path& path)
      : file_(CreateFileW(path.c_str(), GENERIC_READ,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, 0, nullptr)) {}
  ~AnotherRunsLock() {
    if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
  }
  AnotherRunsLock(const AnotherRunsLock&) = delete;
  AnotherRunsLock& operator=(const AnotherRunsLock&) = delete;

  // Takes the lock; false, with the system's error, when it cannot.
  bool take() {
    OVERLAPPED at = {};
    at.OffsetHigh = 0x40000000;
    return file_ != INVALID_HANDLE_VALUE &&
           LockFileEx(file_, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at);
  }

 private:
  HANDLE file_;
};

// A run refuses an output that another run holds, before it changes it:
// its lines and the other run's would mix. What the run finished before it
// came to that output stays; the output itself, and an input sorted onto
// itself, are as they were.
TEST_F(DedupeTest, OutputInUseByAnotherRunIsRefusedUntouched) {
  const std::string input = crlf_lines({"b", "a", "b"});
  const std::string other_runs = "another run's\r\n";
  const struct {
    const char* what;
    const char* held;
    bool in_place;  // the held output is a second name of the input
    std::vector<std::string> names;
  } cases[] = {
      {"duplicates", "duplicates.euc", false, {"duplicates.euc", "infile.euc"}},
      {"output", "outfile.euc", false, {"duplicates.euc", "infile.euc", "outfile.euc"}},
      {"output sorted in place", "outfile.euc", true,
       {"duplicates.euc", "infile.euc", "outfile.euc"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    write_input(input);
    if (c.in_place) {
      ASSERT_TRUE(CreateHardLinkW(in_dir(c.held).c_str(), in_dir("infile.euc").c_str(), nullptr));
    } else {
      spit(in_dir(c.held), other_runs);
    }
    AnotherRunsLock lock(in_dir(c.held));
    ASSERT_TRUE(lock.take()) << GetLastError();
    const Outcome outcome = run();
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.err, std::string("dedupe: ") + c.held + ": in use by another run\n");
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(file(c.held), c.in_place ? input : other_runs);
    EXPECT_EQ(file("infile.euc"), input);
    if (std::string(c.held) == "outfile.euc") {
      EXPECT_EQ(file("duplicates.euc"), crlf_lines({"b"})) << "complete before outfile.euc";
    }
    EXPECT_EQ(names_in(dir_), c.names);
  }
}

// Two runs at once in one folder: the second, started while the first still
// reads a large input, refuses duplicates.euc before it empties it, and the
// first run's results are whole.
TEST_F(DedupeTest, SecondRunWhileTheFirstReadsIsRefused) {
  std::string sorted;
  const int kLines = 1000000;
  write_input(numbered_lines(kLines, 2, &sorted));
  const std::string repeated = numbered_lines(kLines, 1, &sorted);  // in the input's order
  const fs::path second_scratch = root_ / "second";
  fs::create_directory(second_scratch);
  Outcome second;
  Launch first;
  first.while_running = [&] {
    // duplicates.euc grows from the first repeated line on, once the first
    // run holds it and has emptied it.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    WIN32_FILE_ATTRIBUTE_DATA data = {};
    while (!(GetFileAttributesExW(in_dir("duplicates.euc").c_str(), GetFileExInfoStandard,
                                  &data) &&
             data.nFileSizeLow > 0) &&
           std::chrono::steady_clock::now() < give_up) {
      Sleep(1);
    }
    AnotherRunsLock probe(in_dir("duplicates.euc"));
    ASSERT_FALSE(probe.take()) << "the first run holds no lock";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_LOCK_VIOLATION));
    second = run_process(dir_, second_scratch, {});
  };
  const Outcome outcome = run(first);
  EXPECT_EQ(second.status, 1) << "the first run was over before the second came";
  EXPECT_EQ(second.err, "dedupe: duplicates.euc: in use by another run\n");
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.out, summary(2 * kLines, kLines));
  EXPECT_TRUE(file("duplicates.euc") == repeated) << "duplicates.euc is not whole";
  EXPECT_TRUE(file("outfile.euc") == sorted) << "outfile.euc is not whole";
}

// The dedupe process that this test started (the launcher gives the test no
// handle of it): the child of this process by that name, but for the one
// numbered `except`, opened with `access`. Null when there is none.
HANDLE started_dedupe(DWORD access = PROCESS_TERMINATE | SYNCHRONIZE, DWORD except = 0) {
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return nullptr;
  PROCESSENTRY32W entry = {};
  entry.dwSize = sizeof entry;
  HANDLE found = nullptr;
  for (BOOL more = Process32FirstW(snapshot, &entry); more && found == nullptr;
       more = Process32NextW(snapshot, &entry)) {
    if (entry.th32ParentProcessID == GetCurrentProcessId() && entry.th32ProcessID != except &&
        _wcsicmp(entry.szExeFile, L"dedupe.exe") == 0) {
      found = OpenProcess(access, FALSE, entry.th32ProcessID);
    }
  }
  CloseHandle(snapshot);
  return found;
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
  const std::string prefix = "dedupe: outfile.euc: ";
  ASSERT_EQ(outcome.err.rfind(prefix, 0), 0u) << outcome.err;
  ASSERT_EQ(outcome.err.find('\n'), outcome.err.size() - 1) << "one line";
  const std::string reason =
      outcome.err.substr(prefix.size(), outcome.err.size() - prefix.size() - 1);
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

// A native call for extended attributes, found at run time.
template <typename Call>
Call native_call(const char* name) {
  return reinterpret_cast<Call>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), name)));
}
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
