// End-to-end tests of what keeps a run from losing data: aliased files,
// full disks, size limits, read-only files, failed closes, races and small
// stacks.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <thread>

#include "dedupe_process.h"

namespace {

namespace fs = std::filesystem;

bool runs_under_wrapper() { return !wrapper_command().empty(); }

// `count` distinct lines of `width` bytes each, as CR LF text.
std::string distinct_lines(int count, std::size_t width) {
  std::string text;
  for (int i = 0; i < count; ++i) {
    std::string line = std::to_string(1000000 + i);
    line.resize(width, 'x');
    text += line + "\r\n";
  }
  return text;
}

// True when `text` is empty or ends with a line end: a file that a failed
// write has been cut back to must never end in the middle of a line.
bool ends_with_whole_line(const std::string& text) {
  return text.empty() || (text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0);
}

class DataSafetyTest : public DedupeTest {
 protected:
  // A tmpfs of `bytes` on `folder`: a real, small disk that fills up.
  // Unmounted when the test ends. Returns false where mounting is refused.
  bool mount_small_disk(const fs::path& folder, std::size_t bytes) {
    fs::create_directories(folder);
    const std::string options = "size=" + std::to_string(bytes);
    if (mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) != 0) return false;
    mounts_.push_back(folder);
    return true;
  }
  void TearDown() override {
    for (const fs::path& folder : mounts_) umount2(folder.c_str(), MNT_DETACH);
    DedupeTest::TearDown();
  }
  std::vector<fs::path> mounts_;
};

#define SMALL_DISK_OR_SKIP(folder, bytes)                                          \
  if (!mount_small_disk(folder, bytes)) {                                           \
    GTEST_SKIP() << "SKIPPED LOUDLY: cannot mount a tmpfs here (needs root): "      \
                 << std::strerror(errno);                                           \
  }

// Through a link the file is the same: the guard compares files, not names.
TEST_F(DataSafetyTest, StandardOutputOnALinkToTheInputIsRefused) {
  write_input(crlf_lines({"a"}));
  fs::create_hard_link(in_dir("infile.euc"), root_ / "alias");
  Launch launch;
  launch.stdout_path = root_ / "alias";
  launch.stdout_mode = OutputMode::kAppend;
  const Outcome outcome = run(launch);
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.err, "dedupe: standard output: is the same file as infile.euc\n");
  EXPECT_EQ(file("infile.euc"), crlf_lines({"a"}));
}

// Nothing written to a device can be lost: both outputs and standard output
// on /dev/null is a complete run.
TEST_F(DataSafetyTest, OutputsOnOneDeviceAreNotTheSameFile) {
  write_input(crlf_lines({"b", "a", "b"}));
  fs::create_symlink("/dev/null", in_dir("duplicates.euc"));
  fs::create_symlink("/dev/null", in_dir("outfile.euc"));
  Launch launch;
  launch.stdout_path = "/dev/null";
  const Outcome outcome = run(launch);
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.err, "");
}

// ---------------------------------------------------------------------------
// Read-only outputs are not written, whoever runs the tool (the tests run as
// root in CI, which the system itself would let through).

class ReadOnlyOutput : public DataSafetyTest, public testing::WithParamInterface<const char*> {};

TEST_P(ReadOnlyOutput, CountsAsAFileThatCannotBeOpened) {
  const std::string locked = GetParam();
  write_input(crlf_lines({"b", "a", "b"}));
  spit(in_dir(locked.c_str()), "keep\r\n");
  fs::permissions(in_dir(locked.c_str()), fs::perms::owner_read | fs::perms::group_read |
                                              fs::perms::others_read);
  const Outcome outcome = run();
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(file(locked.c_str()), "keep\r\n");
  if (locked == "duplicates.euc") {
    EXPECT_FALSE(exists("outfile.euc"));
  } else {
    EXPECT_EQ(file("duplicates.euc"), crlf_lines({"b"})) << "complete before outfile.euc";
  }
}

INSTANTIATE_TEST_SUITE_P(Files, ReadOnlyOutput,
                         testing::Values("duplicates.euc", "outfile.euc"),
                         [](const auto& info) {
                           return std::string(info.param).substr(0, std::string(info.param).find('.'));
                         });

// ---------------------------------------------------------------------------
// A full disk or a size limit ends the run with a message, and the file it
// stopped on ends with a whole line.

struct FullCase {
  const char* name;
  const char* output;  // the file that runs out of room
  std::string input;
};

// Lines of 1000 bytes straddle the 4 KiB pages of the small disk, so the
// last write is taken in part before the disk is full.
const FullCase kFullCases[] = {
    {"duplicates", "duplicates.euc",
     distinct_lines(1, 1000) + [] {
       std::string repeats;
       for (int i = 0; i < 400; ++i) repeats += distinct_lines(1, 1000);
       return repeats;
     }()},
    {"outfile", "outfile.euc", distinct_lines(400, 1000)},
};

void PrintTo(const FullCase& c, std::ostream* os) { *os << c.name; }

class FullOutput : public DataSafetyTest, public testing::WithParamInterface<FullCase> {
 protected:
  // Runs with the outputs on a 256 KiB disk and the input elsewhere.
  Outcome run_on_small_disk(const FullCase& c) {
    spit(root_ / "input", c.input);
    fs::create_symlink(root_ / "input", in_dir("infile.euc"));
    fs::create_symlink(root_ / "disk" / "duplicates.euc", in_dir("duplicates.euc"));
    fs::create_symlink(root_ / "disk" / "outfile.euc", in_dir("outfile.euc"));
    return run();
  }
};

TEST_P(FullOutput, DiskFullLeavesWholeLines) {
  const FullCase& c = GetParam();
  SMALL_DISK_OR_SKIP(root_ / "disk", 256 * 1024);
  const Outcome outcome = run_on_small_disk(c);
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, std::string("dedupe: ") + c.output + ": No space left on device\n");
  const std::string written = slurp(root_ / "disk" / c.output);
  EXPECT_GT(written.size(), 100000u);
  EXPECT_TRUE(ends_with_whole_line(written)) << written.size() << " bytes";
}

TEST_P(FullOutput, SizeLimitIsAWriteFailureNotASignal) {
  const FullCase& c = GetParam();
  spit(root_ / "input", c.input);
  fs::create_symlink(root_ / "input", in_dir("infile.euc"));
  Launch launch;
  constexpr std::size_t kLimit = 100 * 1024 + 512;  // not at a line end
  launch.file_size_limit = kLimit;
  const Outcome outcome = run(launch);
  EXPECT_EQ(outcome.status, 1) << "a signal ends the run with no word";
  EXPECT_EQ(outcome.err, std::string("dedupe: ") + c.output + ": File too large\n");
  const std::string written = file(c.output);
  EXPECT_EQ(written.size(), kLimit / 1002 * 1002) << "cut back to the last whole line";
  EXPECT_TRUE(ends_with_whole_line(written));
}

INSTANTIATE_TEST_SUITE_P(Table, FullOutput, testing::ValuesIn(kFullCases),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Sorting the input onto itself: the result is written beside it and takes
// its place only when complete, so no failure and no kill loses a line.

enum class LinkKind { kHard, kSymbolic };

class InPlaceRun : public DataSafetyTest, public testing::WithParamInterface<LinkKind> {
 protected:
  void link_outfile_to_input() const {
    if (GetParam() == LinkKind::kHard) {
      fs::create_hard_link(in_dir("infile.euc"), in_dir("outfile.euc"));
    } else {
      fs::create_symlink("infile.euc", in_dir("outfile.euc"));
    }
  }
};

TEST_P(InPlaceRun, FullDiskLeavesTheInputWhole) {
  SMALL_DISK_OR_SKIP(dir_, 256 * 1024);
  const std::string input = distinct_lines(150, 1000);  // the copy does not fit
  write_input(input);
  link_outfile_to_input();
  const Outcome outcome = run();
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "dedupe: outfile.euc: No space left on device\n");
  EXPECT_EQ(file("infile.euc"), input);
  EXPECT_EQ(file("outfile.euc"), input);
  EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"duplicates.euc", "infile.euc",
                                                      "outfile.euc"}))
      << "the unfinished result must be removed";
}

// Killed in the middle of writing the result, the run leaves the input as
// it was (and at most its unfinished result beside it).
TEST_P(InPlaceRun, KillWhileWritingLeavesTheInputWhole) {
  STRACE_OR_SKIP();
  const std::string input = crlf_lines({"c", "b", "a", "d"});
  write_input(input);
  link_outfile_to_input();
  Launch launch;
  launch.program = "/usr/bin/strace";
  launch.wrappable = false;
  // No repeats: the third write call is the second line of the result.
  launch.arguments = {"-qq", "-o", "/dev/null", "-e", "trace=write",
                      "-e", "inject=write:signal=KILL:when=3", DEDUPE_BINARY};
  const Outcome outcome = run(launch);
  EXPECT_NE(outcome.status, 0);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(file("infile.euc"), input);
  EXPECT_EQ(file("outfile.euc"), input);
}

INSTANTIATE_TEST_SUITE_P(Links, InPlaceRun, testing::Values(LinkKind::kHard, LinkKind::kSymbolic),
                         [](const auto& info) {
                           return info.param == LinkKind::kHard ? "hard" : "symbolic";
                         });

// ---------------------------------------------------------------------------
// Another process swaps duplicates.euc for a link to the input while runs
// go on. Whichever file a run opens, it must never empty the input.

TEST_F(DataSafetyTest, RenameRaceNeverEmptiesTheInput) {
  if (runs_under_wrapper()) {
    GTEST_SKIP() << "SKIPPED LOUDLY: hundreds of runs are too slow under the wrapper";
  }
  const std::string input = crlf_lines({"b", "a", "b"});
  write_input(input);
  spit(in_dir("duplicates.euc"), "");
  fs::create_hard_link(in_dir("infile.euc"), in_dir("decoy"));
  const std::string a = in_dir("duplicates.euc").string(), b = in_dir("decoy").string();
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    while (!stop) {
      syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), 2 /* RENAME_EXCHANGE */);
    }
  });
  int completed = 0, refused = 0;
  for (int i = 0; i < 300 && file("infile.euc") == input; ++i) {
    const Outcome outcome = run();
    if (outcome.status == 0) ++completed;
    if (outcome.status == 1) ++refused;
  }
  stop = true;
  swapper.join();
  EXPECT_EQ(file("infile.euc"), input);
  EXPECT_EQ(completed + refused, 300) << "every run ends in one of the two outcomes";
}

// ---------------------------------------------------------------------------
// A failed close is a failed write that the system reports late: when it
// comes, no summary may claim success.

struct CloseCase {
  const char* name;
  const char* file;
};

class FailedClose : public DataSafetyTest, public testing::WithParamInterface<CloseCase> {
 protected:
  // Which close call of the run (counted from 1) releases `name`: a plain
  // trace first, since the loader's own closes come before the run's.
  int close_number_of(const std::string& name) {
    // The outputs exist then, as in the run that is counted: a run that
    // creates them first looks at their places, which takes calls of its own.
    if (run().status != 0) return -1;
    Launch launch;
    launch.program = "/usr/bin/strace";
    launch.wrappable = false;
    const fs::path trace = root_ / "close-trace";
    launch.arguments = {"-qq", "-y", "-e", "trace=close", "-o", trace.string(), DEDUPE_BINARY};
    if (run(launch).status != 0) return -1;
    std::ifstream in(trace);
    int number = 0;
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("close(", 0) != 0) continue;
      ++number;
      if (line.find("/" + name + ">") != std::string::npos) return number;
    }
    return -1;
  }
};

TEST_P(FailedClose, EndsWithAMessageAndNoSummary) {
  STRACE_OR_SKIP();
  const CloseCase& c = GetParam();
  write_input(crlf_lines({"b", "a", "b"}));
  const int number = close_number_of(c.file);
  ASSERT_GT(number, 0);
  Launch launch;
  launch.program = "/usr/bin/strace";
  launch.wrappable = false;
  launch.arguments = {"-qq", "-o", "/dev/null", "-e", "trace=close", "-e",
                      "inject=close:error=EIO:when=" + std::to_string(number), DEDUPE_BINARY};
  const Outcome outcome = run(launch);
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, "") << "a summary means success";
  EXPECT_EQ(outcome.err, std::string("dedupe: ") + c.file + ": Input/output error\n");
}

INSTANTIATE_TEST_SUITE_P(Table, FailedClose,
                         testing::Values(CloseCase{"duplicates", "duplicates.euc"},
                                         CloseCase{"outfile", "outfile.euc"}),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// An identity that cannot be read is never taken for a different file: the
// run stops before it empties, writes or replaces anything. strace fails one
// stat call on one file's open handle.

struct UnknownCase {
  const char* name;
  const char* traced;  // the file whose calls are counted
  int nth;             // which call on an open handle of it fails
  const char* message;
  bool in_place;       // outfile.euc a link to infile.euc
  bool summary_to_input;  // dedupe >> infile.euc
};

const UnknownCase kUnknownCases[] = {
    // The first call on each handle is the open's own check.
    {"input", "infile.euc", 2, "infile.euc", false, false},
    {"duplicates", "duplicates.euc", 2, "duplicates.euc", false, false},
    {"outfile", "outfile.euc", 2, "outfile.euc", false, false},
    {"outfile_in_place", "infile.euc", 4, "outfile.euc", true, false},
    {"standard_output_on_the_input", "infile.euc", 1, "standard output", false, true},
};

void PrintTo(const UnknownCase& c, std::ostream* os) { *os << c.name; }

class UnknownIdentity : public DataSafetyTest,
                        public testing::WithParamInterface<UnknownCase> {
 protected:
  // The stat system call, and its number among the calls of that name, of
  // the `nth` call on an open handle of `path`; a plain trace first.
  std::pair<std::string, int> stat_call(const fs::path& path, int nth, const Launch& base) {
    Launch launch = base;
    const fs::path trace = root_ / "stat-trace";
    launch.arguments = {"-qq", "-y", "-P", path.string(), "-e", "trace=%%stat",
                        "-o", trace.string(), DEDUPE_BINARY};
    run(launch);
    std::ifstream in(trace);
    std::map<std::string, int> calls;
    for (std::string line; std::getline(in, line);) {
      const std::string name = line.substr(0, line.find('('));
      ++calls[name];
      const bool on_handle = std::isdigit(static_cast<unsigned char>(line[name.size() + 1]));
      if (on_handle && --nth == 0) return {name, calls[name]};
    }
    return {"", -1};
  }
};

TEST_P(UnknownIdentity, StopsBeforeAnythingIsEmptied) {
  STRACE_OR_SKIP();
  const UnknownCase& c = GetParam();
  const std::string input = crlf_lines({"b", "a", "b"});
  const auto prepare = [&] {
    write_input(input);
    spit(in_dir("duplicates.euc"), "old repeats\r\n");
    if (c.in_place) {
      fs::remove(in_dir("outfile.euc"));
      fs::create_symlink("infile.euc", in_dir("outfile.euc"));
    } else {
      spit(in_dir("outfile.euc"), "old lines\r\n");
    }
  };
  prepare();
  Launch launch = under_strace({});
  if (c.summary_to_input) {
    launch.stdout_path = in_dir("infile.euc");
    launch.stdout_mode = OutputMode::kAppend;
  }
  const auto [call, number] = stat_call(in_dir(c.traced), c.nth, launch);
  ASSERT_GT(number, 0) << "no such call in the trace";
  prepare();
  launch.arguments = {"-qq", "-o", "/dev/null", "-P", in_dir(c.traced).string(),
                      "-e", "trace=" + call,
                      "-e", "inject=" + call + ":error=EIO:when=" + std::to_string(number),
                      DEDUPE_BINARY};
  const Outcome outcome = run(launch);
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.err, std::string("dedupe: ") + c.message + ": Input/output error\n");
  EXPECT_EQ(file("infile.euc"), input);
  if (!c.in_place) {
    EXPECT_EQ(file("outfile.euc"), "old lines\r\n");
  }
  if (c.nth == 2 && std::string(c.traced) != "outfile.euc") {
    EXPECT_EQ(file("duplicates.euc"), "old repeats\r\n");
  }
  EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"duplicates.euc", "infile.euc",
                                                      "outfile.euc"}));
}

INSTANTIATE_TEST_SUITE_P(Table, UnknownIdentity, testing::ValuesIn(kUnknownCases),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Without the system call for random bytes (old kernels, some sandboxes),
// the secret comes from the random device; without both, the run stops
// before anything is created.

TEST_F(DataSafetyTest, RandomSourceFallsBackToTheDevice) {
  STRACE_OR_SKIP();
  write_input(crlf_lines({"b", "a", "b"}));
  for (const char* error : {"ENOSYS", "EPERM"}) {
    SCOPED_TRACE(error);
    const Outcome outcome = run(under_strace(
        {"-e", "trace=getrandom", "-e", std::string("inject=getrandom:error=") + error}));
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.out, summary(3, 2));
    EXPECT_EQ(file("outfile.euc"), crlf_lines({"a", "b"}));
  }
}

TEST_F(DataSafetyTest, NoRandomSourceStopsBeforeAnythingIsCreated) {
  STRACE_OR_SKIP();
  write_input(crlf_lines({"b", "a", "b"}));
  // Which open call is the random device's: the loader's come first.
  const fs::path trace = root_ / "open-trace";
  Launch traced = under_strace({"-e", "trace=getrandom,openat", "-e",
                                "inject=getrandom:error=ENOSYS"});
  traced.arguments[2] = trace.string();  // the trace goes to a file
  run(traced);
  std::ifstream in(trace);
  int number = 0, device = 0;
  for (std::string line; std::getline(in, line) && device == 0;) {
    if (line.rfind("openat(", 0) != 0) continue;
    ++number;
    if (line.find("\"/dev/urandom\"") != std::string::npos) device = number;
  }
  ASSERT_GT(device, 0) << "the random device was never opened";
  fs::remove(in_dir("duplicates.euc"));
  fs::remove(in_dir("outfile.euc"));
  const Outcome outcome = run(under_strace(
      {"-e", "trace=getrandom,openat", "-e", "inject=getrandom:error=ENOSYS", "-e",
       "inject=openat:error=EACCES:when=" + std::to_string(device)}));
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "dedupe: random source: Permission denied\n");
  EXPECT_EQ(names_in(dir_), std::vector<std::string>{"infile.euc"});
}

// ---------------------------------------------------------------------------
// A disk holds data as a file does: two device nodes of one disk are one
// file for every guard. The disk is a loop device over a scratch file.

TEST_F(DataSafetyTest, TwoNamesForOneDiskAreOneFile) {
  std::string data = crlf_lines({"b", "a", "b"});
  data.resize(64 * 1024, 'x');  // whole sectors: a disk has no partial one
  spit(root_ / "disk", data);
  const std::string attach = "losetup --find --show " + (root_ / "disk").string() +
                             " > " + (root_ / "loop").string() + " 2>/dev/null";
  if (std::system(attach.c_str()) != 0) GTEST_SKIP() << "SKIPPED LOUDLY: no loop device here";
  std::string loop = slurp(root_ / "loop");
  loop.erase(loop.find_last_not_of('\n') + 1);
  struct stat device;
  ASSERT_EQ(stat(loop.c_str(), &device), 0);
  // A second node of its own for the same disk: another inode, one disk.
  const bool made = mknod(in_dir("infile.euc").c_str(), S_IFBLK | 0600, device.st_rdev) == 0 &&
                    mknod(in_dir("duplicates.euc").c_str(), S_IFBLK | 0600, device.st_rdev) == 0;
  Outcome outcome;
  if (made) outcome = run();
  const std::string after = slurp(loop);
  std::system(("losetup -d " + loop).c_str());
  if (!made) GTEST_SKIP() << "SKIPPED LOUDLY: cannot make device nodes here";
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.err, "dedupe: duplicates.euc: is the same file as infile.euc\n");
  EXPECT_TRUE(after == data) << "the disk's data was written over";
}

// ---------------------------------------------------------------------------
// The run keeps no large buffers on the stack.

TEST_F(DataSafetyTest, WorksWithA48KiBStack) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's frames are far larger than the product's";
#endif
  SKIP_UNDER_EMULATOR("ignores the stack limit");
  if (runs_under_wrapper()) GTEST_SKIP() << "the limit would bind the wrapper, not dedupe";
  write_input(crlf_lines({"b", "a", "b"}) + distinct_lines(2000, 200));
  Launch launch;
  launch.stack_limit = 48 * 1024;
  const Outcome outcome = run(launch);
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.out, summary(2003, 2002));
  EXPECT_EQ(file("duplicates.euc"), crlf_lines({"b"}));
}

}  // namespace
