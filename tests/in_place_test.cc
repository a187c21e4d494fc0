// End-to-end tests of sorting a file onto itself (outfile.euc a link to
// infile.euc): the result keeps everything the file was, grants no one an
// access the file did not, and replaces only the very file the run read.
// Most cases need root (other users, groups, extended attributes); they skip
// loudly without it.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <thread>

#include "in_place.h"
#include "syscall_stepper.h"

namespace {

namespace fs = std::filesystem;

// Users and groups that no account on the machine has.
constexpr unsigned kOwner = 40001;
constexpr unsigned kOwnerGroup = 40002;
constexpr unsigned kPrimaryGroup = 40003;
constexpr unsigned kFolderGroup = 40004;
constexpr unsigned kStranger = 40005;

#define ROOT_OR_SKIP() \
  if (geteuid() != 0) GTEST_SKIP() << "SKIPPED LOUDLY: needs root (other users and groups)"

// Every extended attribute of a file, name and value, in the order listed.
std::vector<std::pair<std::string, std::string>> attributes_of(const fs::path& path) {
  std::vector<std::pair<std::string, std::string>> result;
  char names[4096];
  const ssize_t size = listxattr(path.c_str(), names, sizeof names);
  for (ssize_t at = 0; at < size;) {
    const std::string name(&names[at]);
    at += static_cast<ssize_t>(name.size()) + 1;
    char value[4096];
    const ssize_t length = getxattr(path.c_str(), name.c_str(), value, sizeof value);
    result.emplace_back(name, std::string(value, length < 0 ? 0 : static_cast<std::size_t>(length)));
  }
  std::sort(result.begin(), result.end());
  return result;
}

// The file flags a user may set that a run keeps (no dump, no access
// times), or -1 where the file system has no flags.
int kept_flags_of(const fs::path& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  int flags = 0;
  const bool known = fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (fd >= 0) close(fd);
  return known ? flags & (FS_NODUMP_FL | FS_NOATIME_FL) : -1;
}

bool set_flags(const fs::path& path, int flags) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  int now = 0;
  const bool set = fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &now) == 0 &&
                   (now |= flags, ioctl(fd, FS_IOC_SETFLAGS, &now) == 0);
  if (fd >= 0) close(fd);
  return set;
}

// The access-control list in the system's own format: version 2, then
// entries of tag, permissions and id, sorted by tag and id.
std::string access_list(std::initializer_list<std::array<std::uint32_t, 3>> entries) {
  std::string bytes;
  const auto put = [&](std::uint32_t value, int size) {
    for (int i = 0; i < size; ++i) bytes += static_cast<char>((value >> (8 * i)) & 0xFF);
  };
  put(2, 4);
  for (const auto& [tag, permissions, id] : entries) {
    put(tag, 2);
    put(permissions, 2);
    put(id, 4);
  }
  return bytes;
}
constexpr std::uint32_t kUserObject = 0x01, kUser = 0x02, kGroupObject = 0x04,
                        kMask = 0x10, kOtherEntry = 0x20, kNoId = 0xFFFFFFFF;

// ---------------------------------------------------------------------------
// The result is the old file in all but its contents.

struct KeepCase {
  const char* name;
  unsigned owner, group;
  mode_t mode;
  std::optional<Credentials> runner;  // root when empty
  // Extra set-up of the folder and the file, before the run.
  std::function<void(const fs::path& folder, const fs::path& file)> prepare;
};

const KeepCase kKeepCases[] = {
    // Root must not make another user's file its own.
    {"another_users_file", kNobody, kNobody, 0644, {}, {}},
    // Nor a set-user-ID file of another user a set-user-ID file of root's.
    {"set_id_bits", kNobody, kNobody, 06754, {}, {}},
    // An ordinary user's file of one of their other groups keeps that group.
    {"supplementary_group", kOwner, kOwnerGroup, 0660,
     Credentials{kOwner, kPrimaryGroup, {kOwnerGroup}},
     [](const fs::path& folder, const fs::path&) {
       ASSERT_EQ(chown(folder.c_str(), kOwner, kPrimaryGroup), 0);
     }},
    // A set-group-ID folder hands its group to new files; not to this one.
    {"set_group_id_folder", 0, kOwnerGroup, 0640, {},
     [](const fs::path& folder, const fs::path&) {
       ASSERT_EQ(chown(folder.c_str(), 0, kFolderGroup), 0);
       ASSERT_EQ(chmod(folder.c_str(), 02775), 0);
     }},
    // The list grants a user what the mode bits cannot show, and its mask
    // is the group bits: lost, the owning group could write.
    {"access_list_and_attribute", 0, 0, 0660, {},
     [](const fs::path&, const fs::path& file) {
       const std::string list = access_list({{kUserObject, 6, kNoId},
                                             {kUser, 6, kStranger},
                                             {kGroupObject, 4, kNoId},
                                             {kMask, 6, kNoId},
                                             {kOtherEntry, 0, kNoId}});
       ASSERT_EQ(setxattr(file.c_str(), "system.posix_acl_access", list.data(), list.size(), 0), 0)
           << std::strerror(errno);
       ASSERT_EQ(setxattr(file.c_str(), "user.note", "kept", 4, 0), 0) << std::strerror(errno);
     }},
    // An ordinary user's own attributes: setting them needs write access,
    // which the new file has for its owner while they are copied.
    {"owners_own_attributes", kOwner, kPrimaryGroup, 0640,
     Credentials{kOwner, kPrimaryGroup, {}},
     [](const fs::path& folder, const fs::path& file) {
       ASSERT_EQ(chown(folder.c_str(), kOwner, kPrimaryGroup), 0);
       ASSERT_EQ(setxattr(file.c_str(), "user.origin", "scanner 7", 9, 0), 0)
           << std::strerror(errno);
     }},
    // Not to be backed up, no access times: how the file is kept.
    {"file_flags", kOwner, kPrimaryGroup, 0640, Credentials{kOwner, kPrimaryGroup, {}},
     [](const fs::path& folder, const fs::path& file) {
       ASSERT_EQ(chown(folder.c_str(), kOwner, kPrimaryGroup), 0);
       if (!set_flags(file, FS_NODUMP_FL | FS_NOATIME_FL)) {
         GTEST_SKIP() << "SKIPPED LOUDLY: no file flags here: " << std::strerror(errno);
       }
     }},
    // A folder's default list is inherited by new files; the result must
    // not gain what the old file never granted.
    {"folder_default_list", 0, 0, 0600, {},
     [](const fs::path& folder, const fs::path&) {
       const std::string list = access_list({{kUserObject, 7, kNoId},
                                             {kUser, 7, kStranger},
                                             {kGroupObject, 5, kNoId},
                                             {kMask, 7, kNoId},
                                             {kOtherEntry, 5, kNoId}});
       ASSERT_EQ(setxattr(folder.c_str(), "system.posix_acl_default", list.data(), list.size(), 0),
                 0)
           << std::strerror(errno);
     }},
};

void PrintTo(const KeepCase& c, std::ostream* os) { *os << c.name; }

class KeepsTheFile : public InPlaceTest, public testing::WithParamInterface<KeepCase> {};

TEST_P(KeepsTheFile, OwnerGroupModeAndAttributes) {
  ROOT_OR_SKIP();
  const KeepCase& c = GetParam();
  for (const LinkKind kind : {LinkKind::kSymbolic, LinkKind::kHard}) {
    SCOPED_TRACE(kind == LinkKind::kHard ? "hard link" : "symbolic link");
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    write_input(kInput);
    ASSERT_EQ(chown(in_dir("infile.euc").c_str(), c.owner, c.group), 0);
    ASSERT_EQ(chmod(in_dir("infile.euc").c_str(), c.mode), 0);
    if (c.prepare) c.prepare(dir_, in_dir("infile.euc"));
    link_outfile_to_input(kind);
    if (testing::Test::IsSkipped()) return;
    const struct stat before = stat_of(in_dir("infile.euc"));
    const auto attributes = attributes_of(in_dir("infile.euc"));
    const int flags = kept_flags_of(in_dir("infile.euc"));
    Launch launch;
    launch.credentials = c.runner;
    const Outcome outcome = run(launch);
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    const fs::path result = result_path(kind);
    EXPECT_EQ(slurp(result), kResult);
    const struct stat after = stat_of(result);
    EXPECT_NE(after.st_ino, before.st_ino) << "a new file took the place";
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    EXPECT_EQ(after.st_mode & 07777, before.st_mode & 07777);
    EXPECT_EQ(attributes_of(result), attributes);
    EXPECT_EQ(kept_flags_of(result), flags);
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
  }
}

INSTANTIATE_TEST_SUITE_P(Table, KeepsTheFile, testing::ValuesIn(kKeepCases),
                         [](const auto& info) { return info.param.name; });

// What cannot be kept stops the run before the replacement: the input stays
// whole and the unfinished result is removed.
TEST_F(InPlaceTest, RefusesWhatItCannotKeep) {
  ROOT_OR_SKIP();
  const struct {
    const char* what;
    unsigned owner, group;
  } cases[] = {
      {"another user's file, writable by all", 0, 0},
      {"their own file of a group they are not in", kOwner, kStranger},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    ASSERT_EQ(chown(dir_.c_str(), kOwner, kPrimaryGroup), 0);
    write_input(kInput);
    ASSERT_EQ(chown(in_dir("infile.euc").c_str(), c.owner, c.group), 0);
    ASSERT_EQ(chmod(in_dir("infile.euc").c_str(), 0666), 0);
    link_outfile_to_input(LinkKind::kSymbolic);
    Launch launch;
    launch.credentials = Credentials{kOwner, kPrimaryGroup, {}};
    const Outcome outcome = run(launch);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "dedupe: outfile.euc: Operation not permitted\n");
    EXPECT_EQ(file("infile.euc"), kInput);
    const struct stat st = stat_of(in_dir("infile.euc"));
    EXPECT_EQ(st.st_uid, c.owner);
    EXPECT_EQ(st.st_gid, c.group);
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
  }
}

// A file system that refuses one of the file's attributes.
TEST_F(InPlaceTest, RefusedAttributeStopsTheRun) {
  STRACE_OR_SKIP();
  write_input(kInput);
  if (setxattr(in_dir("infile.euc").c_str(), "user.note", "kept", 4, 0) != 0) {
    GTEST_SKIP() << "SKIPPED LOUDLY: no extended attributes here: " << std::strerror(errno);
  }
  link_outfile_to_input(LinkKind::kSymbolic);
  const Outcome outcome =
      run(under_strace({"-e", "trace=fsetxattr", "-e", "inject=fsetxattr:error=EOPNOTSUPP"}));
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.err, "dedupe: outfile.euc: Operation not supported\n");
  EXPECT_EQ(file("infile.euc"), kInput);
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// Attributes that describe or vouch for the old bytes (a measurement, a
// signature, capabilities) would lie about the new ones: they are not
// copied, while the others are.
TEST_F(InPlaceTest, DropsWhatVouchesForTheOldBytes) {
  ROOT_OR_SKIP();
  write_input(kInput);
  const fs::path input = in_dir("infile.euc");
  ASSERT_EQ(setxattr(input.c_str(), "user.note", "kept", 4, 0), 0) << std::strerror(errno);
  if (setxattr(input.c_str(), "security.ima", "\x03\x02", 2, 0) != 0) {
    GTEST_SKIP() << "SKIPPED LOUDLY: security.ima cannot be set here: " << std::strerror(errno);
  }
  link_outfile_to_input(LinkKind::kSymbolic);
  const Outcome outcome = run();
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(file("infile.euc"), kResult);
  EXPECT_EQ(attributes_of(input),
            (std::vector<std::pair<std::string, std::string>>{{"user.note", "kept"}}));
}

// A disk has no folder entry to replace: a run that would sort one onto
// itself stops before anything is written, and the node and the disk stay.
TEST_F(InPlaceTest, NeverReplacesADeviceNode) {
  ROOT_OR_SKIP();
  std::string data = kInput;
  data.resize(64 * 1024, 'x');  // whole sectors
  spit(root_ / "disk", data);
  const std::string attach = "losetup --find --show " + (root_ / "disk").string() + " > " +
                             (root_ / "loop").string() + " 2>/dev/null";
  if (std::system(attach.c_str()) != 0) GTEST_SKIP() << "SKIPPED LOUDLY: no loop device here";
  std::string loop = slurp(root_ / "loop");
  loop.erase(loop.find_last_not_of('\n') + 1);
  fs::create_symlink(loop, in_dir("infile.euc"));
  fs::create_symlink(loop, in_dir("outfile.euc"));
  const Outcome outcome = run();
  const std::string after = slurp(loop);
  const bool still_a_device = fs::is_block_file(loop);
  std::system(("losetup -d " + loop).c_str());
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.err, "dedupe: outfile.euc: is the same file as infile.euc\n");
  EXPECT_TRUE(still_a_device) << loop << " was replaced";
  EXPECT_TRUE(after == data) << "the disk was written";
  EXPECT_FALSE(exists("duplicates.euc")) << "stopped before anything was created";
}

// ---------------------------------------------------------------------------
// The place is fixed once, through an open folder: no path is looked up
// again, so no depth of folders is too deep.

TEST_F(InPlaceTest, WorksInAFolderDeeperThanAPathCanName) {
  int folder = open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  const std::string name(200, 'd');
  for (int depth = 0; depth < 25; ++depth) {  // 5,000 bytes of path and more
    ASSERT_EQ(mkdirat(folder, name.c_str(), 0755), 0);
    const int deeper = openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(deeper, 0);
    close(folder);
    folder = deeper;
  }
  const int input = openat(folder, "infile.euc", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_EQ(write(input, kInput, std::strlen(kInput)), static_cast<ssize_t>(std::strlen(kInput)));
  close(input);
  ASSERT_EQ(symlinkat("infile.euc", folder, "outfile.euc"), 0);
  Launch launch;
  launch.folder_handle = folder;
  const Outcome outcome = run(launch);
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  char bytes[64] = {};
  const int result = openat(folder, "infile.euc", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(result, 0);
  EXPECT_EQ(std::string(bytes, static_cast<std::size_t>(read(result, bytes, sizeof bytes))),
            kResult);
  close(result);
  close(folder);
}

// ---------------------------------------------------------------------------
// Another process re-points outfile.euc, again and again, between the input
// and a read-only file while runs go on. Whatever a run opens, the read-only
// file is never replaced.

TEST_F(InPlaceTest, RepointedLinkNeverReplacesAnotherFile) {
  if (!wrapper_command().empty()) {
    GTEST_SKIP() << "SKIPPED LOUDLY: hundreds of runs are too slow under the wrapper";
  }
  write_input(kInput);
  spit(in_dir("other"), "read-only\r\n");
  fs::permissions(in_dir("other"), fs::perms::owner_read);
  const ino_t other = stat_of(in_dir("other")).st_ino;
  fs::create_symlink("infile.euc", in_dir("outfile.euc"));
  fs::create_symlink("other", in_dir("spare"));
  const std::string a = in_dir("outfile.euc").string(), b = in_dir("spare").string();
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    while (!stop) {
      syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), 2 /* RENAME_EXCHANGE */);
    }
  });
  int ended = 0;
  for (int i = 0; i < 300; ++i) {
    const Outcome outcome = run();
    if (outcome.status == 0 || outcome.status == 1) ++ended;
    if (stat_of(in_dir("other")).st_ino != other) break;
  }
  stop = true;
  swapper.join();
  EXPECT_EQ(stat_of(in_dir("other")).st_ino, other) << "the read-only file was replaced";
  EXPECT_EQ(file("other"), "read-only\r\n");
  EXPECT_EQ(ended, 300) << "every run ends with status 0 or 1";
  const std::string input = file("infile.euc");
  EXPECT_TRUE(input == kInput || input == kResult) << input;
  EXPECT_EQ(leftovers(), (std::vector<std::string>{"other", "spare"}));
}

// ---------------------------------------------------------------------------
// Another program saves infile.euc anew (a new file renamed over it) while
// an in-place run is under way: the newly saved text is kept, and the run
// says why it stopped. The run is held at one system call (ptrace), and the
// save happens then.

struct SaveCase {
  const char* name;
  // The run has yet to read the file: what it reads is the saved text,
  // which it may sort as it would have, had it started a moment later.
  bool before_the_read;
  // Whether the run is held at the moment to save at.
  bool (*held_at)(const SyscallStepper& run);
};

const SaveCase kSaveCases[] = {
    // Before outfile.euc is opened: it is then the saved file, not the input.
    {"while_reading", true, [](const SyscallStepper& run) { return at_read_of_input(run); }},
    // After the result is written, before it replaces the input: the new
    // file's first sync has ended.
    {"before_the_replacement", false,
     [](const SyscallStepper& run) { return after_sync(run.call()); }},
};

void PrintTo(const SaveCase& c, std::ostream* os) { *os << c.name; }

class SavedDuringTheRun : public InPlaceTest, public testing::WithParamInterface<SaveCase> {
 protected:
  // Runs held as the case says; `save` is called once the moment comes.
  Outcome run_held(const std::function<void()>& save) {
    SyscallStepper run(dir_, root_);
    EXPECT_TRUE(run.started()) << run.why_not();
    if (run.step_until([&](const SystemCall&) { return GetParam().held_at(run); })) {
      save();
    } else {
      ADD_FAILURE() << "the run never reached the moment it was held at";
    }
    return run.finish();
  }
};

TEST_P(SavedDuringTheRun, KeepsTheSavedText) {
  STEPPER_OR_SKIP();
  write_input(kInput);
  spit(in_dir("duplicates.euc"), "old\r\n");
  link_outfile_to_input(LinkKind::kSymbolic);
  const std::string saved = "saved\r\ntext\r\n";
  const Outcome outcome = run_held([&] {
    spit(root_ / "saved", saved);
    fs::rename(root_ / "saved", in_dir("infile.euc"));
  });
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "dedupe: infile.euc: changed during the run\n");
  EXPECT_EQ(file("infile.euc"), saved);
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// A second in-place run on the same file while the first is under way
// finds the files taken and changes nothing; the first completes.
TEST_P(SavedDuringTheRun, OverlappingRunsKeepTheFirstResult) {
  STEPPER_OR_SKIP();
  write_input(kInput);
  spit(in_dir("duplicates.euc"), "old\r\n");
  link_outfile_to_input(LinkKind::kSymbolic);
  fs::create_directory(root_ / "second");
  Outcome second;
  Launch at_once;  // never under a slow wrapper: it must meet the held run
  at_once.wrappable = false;
  const Outcome first = run_held([&] { second = run_process(dir_, root_ / "second", at_once); });
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(second.err, "dedupe: duplicates.euc: in use by another run\n");
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(file("infile.euc"), kResult);
  EXPECT_EQ(file("duplicates.euc"), "b\r\n");
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// Any change made to the file while the run is under way is kept: its
// permissions tightened, its owner changed, an attribute set, or its text
// rewritten at the same size with the old modification time put back (as
// copies that keep times do). Made before the run reads the file, a change
// of metadata is in what the run copied; any later change, and a write at
// any moment once the run holds the file (it lets go of the file for the
// writer, who may go on writing), stops the run and is left as made.
TEST_P(SavedDuringTheRun, KeepsAnyChangeMadeMeanwhile) {
  STEPPER_OR_SKIP();
  const bool read_by_the_run = GetParam().before_the_read;
  const struct {
    const char* what;
    bool needs_root;
    bool writes;
    std::function<void(const fs::path& file)> change;
    std::function<void(const fs::path& file)> check;
  } cases[] = {
      {"permissions tightened", false, false,
       [](const fs::path& file) { ASSERT_EQ(chmod(file.c_str(), 0600), 0); },
       [](const fs::path& file) { EXPECT_EQ(stat_of(file).st_mode & 07777, 0600u); }},
      {"owner changed", true, false,
       [](const fs::path& file) { ASSERT_EQ(chown(file.c_str(), kNobody, kNobody), 0); },
       [](const fs::path& file) { EXPECT_EQ(stat_of(file).st_uid, kNobody); }},
      {"attribute set", false, false,
       [](const fs::path& file) {
         ASSERT_EQ(setxattr(file.c_str(), "user.origin", "x", 1, 0), 0) << std::strerror(errno);
       },
       [](const fs::path& file) { EXPECT_EQ(attributes_of(file).size(), 1u); }},
      {"same-size rewrite, time put back", false, true,
       [](const fs::path& file) {
         const struct stat before = stat_of(file);
         spit(file, "z\r\ny\r\nz\r\nx\r\n");
         const timespec times[2] = {before.st_atim, before.st_mtim};
         ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
       },
       [&](const fs::path& file) { EXPECT_EQ(slurp(file), "z\r\ny\r\nz\r\nx\r\n"); }},
      // A write through a shared mapping moves no time stamp at all.
      {"edited through a shared mapping", false, true,
       [](const fs::path& file) {
         const int fd = open(file.c_str(), O_RDWR);
         ASSERT_GE(fd, 0);
         void* map = mmap(nullptr, 4, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
         ASSERT_NE(map, MAP_FAILED);
         static_cast<char*>(map)[0] = 'e';  // "b" of the first line becomes "e"
         EXPECT_EQ(msync(map, 4, MS_SYNC), 0);
         munmap(map, 4);
         close(fd);
       },
       [&](const fs::path& file) { EXPECT_EQ(slurp(file), "e\r\na\r\nb\r\nc\r\n"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs_root && geteuid() != 0) continue;
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    write_input(kInput);
    ASSERT_EQ(chmod(in_dir("infile.euc").c_str(), 0644), 0);
    spit(in_dir("duplicates.euc"), "old\r\n");
    link_outfile_to_input(LinkKind::kSymbolic);
    const Outcome outcome = run_held([&] { c.change(in_dir("infile.euc")); });
    const bool kept_by_the_run = read_by_the_run && !c.writes;
    EXPECT_EQ(outcome.status, kept_by_the_run ? 0 : 1);
    EXPECT_EQ(outcome.err, kept_by_the_run ? "" : "dedupe: infile.euc: changed during the run\n");
    c.check(in_dir("infile.euc"));
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
  }
}

// The file is removed while the run is under way: the removal stands. The
// run creates nothing through outfile.euc, which led to the file.
TEST_P(SavedDuringTheRun, RemovalStands) {
  STEPPER_OR_SKIP();
  write_input(kInput);
  spit(in_dir("duplicates.euc"), "old\r\n");
  link_outfile_to_input(LinkKind::kSymbolic);
  const Outcome outcome = run_held([&] { fs::remove(in_dir("infile.euc")); });
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.err, "dedupe: infile.euc: changed during the run\n");
  EXPECT_FALSE(exists("infile.euc")) << "created through the link";
  EXPECT_TRUE(fs::is_symlink(in_dir("outfile.euc")));
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Table, SavedDuringTheRun, testing::ValuesIn(kSaveCases),
                         [](const auto& info) { return info.param.name; });

// outfile.euc becomes a link to the input only while the run reads it: the
// run kept no proof of the bytes it read and would have to guess whether
// the file changed since, so it refuses, and the file stays.
TEST_F(InPlaceTest, LinkMadeDuringTheRunIsRefused) {
  STEPPER_OR_SKIP();
  write_input(kInput);
  SyscallStepper run(dir_, root_);
  ASSERT_TRUE(run.started()) << run.why_not();
  ASSERT_TRUE(run.step_until([&](const SystemCall&) { return at_read_of_input(run); }));
  link_outfile_to_input(LinkKind::kSymbolic);
  const Outcome outcome = run.finish();
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.err, "dedupe: outfile.euc: changed during the run\n");
  EXPECT_EQ(file("infile.euc"), kInput);
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

}  // namespace
