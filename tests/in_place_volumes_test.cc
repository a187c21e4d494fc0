// In-place runs on file systems a test mounts itself (Linux, as root):
// volumes whose clocks stand still across a quick save, a file system that
// reuses a freed file number at once, a file of an overlay's lower layer,
// a flag only some file systems hold, and a disk's node that grants write
// to nobody. Every mount and loop device is undone when the test ends,
// however it ends; the volumes live inside the test's scratch folder.
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "in_place.h"
#include "syscall_stepper.h"

namespace {

namespace fs = std::filesystem;

#define ROOT_OR_SKIP() \
  if (geteuid() != 0) GTEST_SKIP() << "SKIPPED LOUDLY: needs root (mounts and loop devices)"

// For a volume the machine refuses to make: the reason is in `refused_`.
#define VOLUME_OR_SKIP(made) \
  if (!(made)) GTEST_SKIP() << "SKIPPED LOUDLY: " << refused_

// The run held at the end of the new file's `nth` sync, after the result
// is written and before it replaces the input.
std::function<bool(const SyscallStepper&)> after_sync_number(int nth) {
  return [nth, syncs = 0](const SyscallStepper& run) mutable {
    return after_sync(run.call()) && ++syncs == nth;
  };
}

// dedupe run without the privilege to lease files it does not own.
Launch without_leases() {
  Launch launch;
  launch.program = "/usr/bin/setpriv";
  launch.arguments = {"--bounding-set=-lease", "--", DEDUPE_BINARY};
  return launch;
}

// Written so that the file is all but the old one: same size, and no
// line of the old text left in its place.
constexpr char kSameSizeRewrite[] = "z\r\ny\r\nz\r\nx\r\n";
static_assert(sizeof kSameSizeRewrite == sizeof kInput);

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

bool same_times(const struct stat& a, const struct stat& b) {
  return a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// The file flags of `path`, or -1 where the file system keeps none.
int flags_of(const fs::path& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  int flags = 0;
  const bool known = fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (fd >= 0) close(fd);
  return known ? flags : -1;
}

enum class Volume {
  kExt4WholeSeconds,  // 128-byte inodes: no room for the nanoseconds
  kRamfs,             // times from the scheduler's tick
  kTmpfs,
};

class VolumesTest : public InPlaceTest {
 protected:
  void TearDown() override {
    // The innermost first: an overlay before the tmpfs that holds its layers.
    for (auto at = mounts_.rbegin(); at != mounts_.rend(); ++at) umount2(at->c_str(), MNT_DETACH);
    // A device still in use is let go as soon as its last user ends.
    for (const std::string& loop : loops_) {
      std::system(("losetup -d " + loop + " 2>/dev/null").c_str());
    }
    InPlaceTest::TearDown();
  }

  bool mount_at(const std::string& source, const fs::path& at, const char* type,
                const std::string& options) {
    fs::create_directories(at);
    if (mount(source.c_str(), at.c_str(), type, 0, options.c_str()) != 0) {
      refused_ = std::string("cannot mount ") + type + " here: " + std::strerror(errno);
      return false;
    }
    mounts_.push_back(at);
    return true;
  }

  // A loop device over `image`, detached when the test ends; empty where
  // the machine has none to give.
  std::string attach_loop(const fs::path& image) {
    const fs::path named = root_ / "loop-name";
    const std::string attach =
        "losetup --find --show " + quoted(image) + " > " + quoted(named) + " 2>/dev/null";
    if (std::system(attach.c_str()) != 0) {
      refused_ = "no loop device here";
      return {};
    }
    std::string loop = slurp(named);
    fs::remove(named);
    loop.erase(loop.find_last_not_of('\n') + 1);
    loops_.push_back(loop);
    return loop;
  }

  bool mount_volume(Volume volume, const fs::path& at) {
    switch (volume) {
      case Volume::kExt4WholeSeconds: {
        const fs::path image = root_ / "ext4.img";
        spit(image, "");
        fs::resize_file(image, 8 << 20);
        const std::string make = "mkfs.ext4 -q -F -I 128 " + quoted(image) + " > /dev/null 2>&1";
        if (std::system(make.c_str()) != 0) {
          refused_ = "cannot make an ext4 file system here (mkfs.ext4)";
          return false;
        }
        const std::string loop = attach_loop(image);
        return !loop.empty() && mount_at(loop, at, "ext4", "");
      }
      case Volume::kRamfs:
        return mount_at("ramfs", at, "ramfs", "");
      case Volume::kTmpfs:
        return mount_at("tmpfs", at, "tmpfs", "size=1m");
    }
    return false;
  }

  // The run's folder becomes a folder on a fresh volume (ext4 keeps its
  // own lost+found at the top, which is no file of the run's).
  bool work_on(Volume volume) {
    volume_ = root_ / "volume";
    if (!mount_volume(volume, volume_)) return false;
    dir_ = volume_ / "work";
    fs::create_directory(dir_);
    return true;
  }

  // The run's folder is an overlay's merged view, its input and the link
  // to it in the lower layer. The layers share one tmpfs, so that a file
  // keeps its number when it is copied up, as on a container's disk.
  bool work_in_merged_view() {
    const fs::path layers = root_ / "layers";
    if (!mount_at("tmpfs", layers, "tmpfs", "size=4m")) return false;
    lower_ = layers / "lower";
    for (const char* part : {"lower", "upper", "work"}) fs::create_directory(layers / part);
    spit(lower_ / "infile.euc", kInput);
    fs::create_symlink("infile.euc", lower_ / "outfile.euc");
    dir_ = root_ / "merged";
    return mount_at("overlay", dir_, "overlay",
                    "lowerdir=" + lower_.string() + ",upperdir=" + (layers / "upper").string() +
                        ",workdir=" + (layers / "work").string());
  }

  void fresh_folder() const {
    fs::remove_all(dir_);
    fs::create_directory(dir_);
  }

  // A run held (ptrace) at the first call for which `held_at` holds; `act`
  // is called there, with the run's process, before the run goes on.
  Outcome run_held(std::function<bool(const SyscallStepper&)> held_at,
                   const std::function<void(pid_t run)>& act, const Launch& launch = {}) const {
    SyscallStepper run(dir_, root_, launch);
    EXPECT_TRUE(run.started()) << run.why_not();
    if (run.step_until([&](const SystemCall&) { return held_at(run); })) {
      act(run.pid());
    } else {
      ADD_FAILURE() << "the run never reached the moment it was held at";
    }
    return run.finish();
  }

  void expect_changed_during_the_run(const Outcome& outcome) const {
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "dedupe: infile.euc: changed during the run\n");
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
  }

  fs::path volume_;
  fs::path lower_;  // an overlay's lower layer
  std::vector<fs::path> mounts_;
  std::vector<std::string> loops_;
  std::string refused_;  // why the last volume could not be made
};

// ---------------------------------------------------------------------------
// Coarse clocks: a change made in the same tick as the file's last one
// leaves size and times as they were, so only the bytes and the metadata
// themselves can show it.

struct CoarseVolume {
  const char* name;
  Volume volume;
  // Times in whole seconds: a change within the second of the file's last
  // one is sure to leave them standing, which the test checks. On ramfs
  // the tick is a few milliseconds, shorter than a run takes to start, so
  // there the times usually move; the outcome must be the same either way.
  bool whole_seconds;
};

const CoarseVolume kCoarseVolumes[] = {
    {"ext4_128_byte_inodes", Volume::kExt4WholeSeconds, true},
    {"ramfs", Volume::kRamfs, false},
};

// Where the run is held while the file is changed.
struct Moment {
  const char* name;
  int sync;  // the new file's sync the run is held at
};

const Moment kMoments[] = {
    // The result is written; the old file's metadata is yet to be copied.
    {"first_sync", 1},
    // The metadata is copied: only the comparison after the exchange can
    // tell the old file's from the copy.
    {"metadata_copied", 2},
};

void PrintTo(const CoarseVolume& v, std::ostream* os) { *os << v.name; }
void PrintTo(const Moment& m, std::ostream* os) { *os << m.name; }

class CoarseClock : public VolumesTest, public testing::WithParamInterface<CoarseVolume> {};

class ChangedOnCoarseClock
    : public VolumesTest,
      public testing::WithParamInterface<std::tuple<CoarseVolume, Moment>> {
 protected:
  const CoarseVolume& volume() const { return std::get<0>(GetParam()); }
  const Moment& moment() const { return std::get<1>(GetParam()); }
};

// Waits until just past the start of the next second, so that the file
// written then, the run and the change all fall within one second. The
// margin covers the file system's clock, which lags the system's by up to
// a tick.
void wait_for_the_next_second() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  std::this_thread::sleep_for(std::chrono::nanoseconds(1000000000L - now.tv_nsec) +
                              std::chrono::milliseconds(20));
}

struct Change {
  const char* what;
  void (*make)(const fs::path& file);
  const char* text;  // what the file holds after it
  mode_t mode;
  // A change of metadata alone, made before the run copies the old file's
  // metadata, may be copied with it: the result then keeps it, which loses
  // nothing, and the run completes. Whether it does depends on the clock
  // (a moved change time stops the run first).
  bool may_be_copied;
};

const Change kChanges[] = {
    {"same-size rewrite in place",
     [](const fs::path& file) {
       const int fd = open(file.c_str(), O_WRONLY | O_CLOEXEC);
       ASSERT_GE(fd, 0) << std::strerror(errno);
       EXPECT_EQ(pwrite(fd, kSameSizeRewrite, std::strlen(kSameSizeRewrite), 0),
                 static_cast<ssize_t>(std::strlen(kSameSizeRewrite)));
       close(fd);
     },
     kSameSizeRewrite, 0644, false},
    {"chmod 600", [](const fs::path& file) { ASSERT_EQ(chmod(file.c_str(), 0600), 0); }, kInput,
     0600, true},
    // An edit through a shared mapping, as an editor or a database makes it.
    {"edit through a shared mapping",
     [](const fs::path& file) {
       const int fd = open(file.c_str(), O_RDWR | O_CLOEXEC);
       ASSERT_GE(fd, 0) << std::strerror(errno);
       void* const mapped =
           mmap(nullptr, std::strlen(kInput), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
       close(fd);
       ASSERT_NE(mapped, MAP_FAILED) << std::strerror(errno);
       static_cast<char*>(mapped)[0] = 'd';
       EXPECT_EQ(msync(mapped, std::strlen(kInput), MS_SYNC), 0);
       munmap(mapped, std::strlen(kInput));
     },
     "d\r\na\r\nb\r\nc\r\n", 0644, false},
};

// Without a lease, which would show any write at once, the bytes alone
// must show the change: the file is another user's, and the run (as root)
// lacks the privilege to lease others' files.
TEST_P(ChangedOnCoarseClock, ChangeMadeMeanwhileIsKept) {
  STEPPER_OR_SKIP();
  ROOT_OR_SKIP();
  if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "no setpriv to run without leases";
  VOLUME_OR_SKIP(work_on(volume().volume));
  const fs::path input = in_dir("infile.euc");
  for (const Change& change : kChanges) {
    SCOPED_TRACE(change.what);
    // On a whole-second clock a try whose second ran out (a very busy
    // machine) is made again: the case is about times that stand still.
    bool stood_still = false;
    for (int attempt = 0; attempt < 3 && !stood_still; ++attempt) {
      fresh_folder();
      if (volume().whole_seconds) wait_for_the_next_second();
      write_input(kInput);
      ASSERT_EQ(chmod(input.c_str(), 0644), 0);
      ASSERT_EQ(chown(input.c_str(), kNobody, kNobody), 0);
      link_outfile_to_input(LinkKind::kSymbolic);
      const struct stat before = stat_of(input);
      // Held at the end of the second sync, the change comes after the copy.
      const Outcome outcome = run_held(
          after_sync_number(moment().sync),
          [&](pid_t) {
            change.make(input);
            stood_still = same_times(before, stat_of(input));
          },
          without_leases());
      if (change.may_be_copied && moment().sync == 1 && outcome.status == 0) {
        EXPECT_EQ(outcome.out, summary(4, 3));
        EXPECT_EQ(file("infile.euc"), kResult) << "the result, with the change copied";
        EXPECT_EQ(leftovers(), std::vector<std::string>{});
      } else {
        expect_changed_during_the_run(outcome);
        EXPECT_EQ(file("infile.euc"), change.text);
      }
      EXPECT_EQ(stat_of(input).st_mode & 07777, change.mode);
      if (!volume().whole_seconds) break;
    }
    if (volume().whole_seconds) {
      EXPECT_TRUE(stood_still) << "the times moved in every try: only they were tested";
    }
  }
}

TEST_P(CoarseClock, InPlaceRunCompletes) {
  ROOT_OR_SKIP();
  VOLUME_OR_SKIP(work_on(GetParam().volume));
  write_input(kInput);
  link_outfile_to_input(LinkKind::kSymbolic);
  const Outcome outcome = run();
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.out, summary(4, 3));
  EXPECT_EQ(file("infile.euc"), kResult);
  EXPECT_EQ(file("duplicates.euc"), "b\r\n");
  EXPECT_TRUE(fs::is_symlink(in_dir("outfile.euc")));
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Volumes, CoarseClock, testing::ValuesIn(kCoarseVolumes),
                         [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Volumes, ChangedOnCoarseClock,
                         testing::Combine(testing::ValuesIn(kCoarseVolumes),
                                          testing::ValuesIn(kMoments)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  std::get<1>(info.param).name;
                         });

// ---------------------------------------------------------------------------
// ext4 hands a freed file number to the next new file at once. A plain run
// whose input is saved anew (by rename) while it reads holds the old file
// open to the end, so the outfile.euc it creates can never take that
// number and pass for the input.

TEST_F(VolumesTest, PlainRunKeepsWhatItReadWhenTheInputIsSavedAnew) {
  STEPPER_OR_SKIP();
  ROOT_OR_SKIP();
  VOLUME_OR_SKIP(work_on(Volume::kExt4WholeSeconds));
  const std::string saved = "saved\r\ntext\r\n";
  for (int attempt = 1; attempt <= 5; ++attempt) {
    SCOPED_TRACE("try " + std::to_string(attempt));
    fresh_folder();
    write_input(kInput);
    // Held at its first read of the input, which it has open by then.
    const Outcome outcome = run_held(at_read_of_input, [&](pid_t) {
      spit(volume_ / "saved", saved);  // on the same volume, to be renamed
      fs::rename(volume_ / "saved", in_dir("infile.euc"));
    });
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.out, summary(4, 3));
    EXPECT_EQ(file("outfile.euc"), kResult) << "the lines it read";
    EXPECT_EQ(file("infile.euc"), saved);
    EXPECT_EQ(names_in(dir_),
              (std::vector<std::string>{"duplicates.euc", "infile.euc", "outfile.euc"}));
  }
}

// ---------------------------------------------------------------------------
// A file of a container image: the input lies in an overlay's lower layer,
// and the run's own open of outfile.euc for writing copies it up, which
// moves its change time: that is no change by another program.

TEST_F(VolumesTest, LowerLayerFileSortsInPlace) {
  ROOT_OR_SKIP();
  VOLUME_OR_SKIP(work_in_merged_view());
  const Outcome outcome = run();
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.out, summary(4, 3));
  EXPECT_EQ(file("infile.euc"), kResult);
  EXPECT_EQ(slurp(lower_ / "infile.euc"), kInput) << "the layer is the image's, never written";
  EXPECT_TRUE(fs::is_symlink(in_dir("outfile.euc")));
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(VolumesTest, LowerLayerFileStaysWholeWhenTheRunIsKilled) {
  STEPPER_OR_SKIP();
  ROOT_OR_SKIP();
  VOLUME_OR_SKIP(work_in_merged_view());
  const Outcome outcome = run_held(after_sync_number(1), [](pid_t run) { kill(run, SIGKILL); });
  EXPECT_EQ(outcome.status, -SIGKILL) << outcome.err;
  EXPECT_EQ(outcome.out, "");
  const std::string text = file("infile.euc");
  EXPECT_TRUE(text == kInput || text == kResult) << text;
  EXPECT_EQ(slurp(lower_ / "infile.euc"), kInput);
  EXPECT_EQ(leftovers(), std::vector<std::string>{}) << "the result had no name yet";
}

// ---------------------------------------------------------------------------
// Every flag the owner set: direct access to persistent memory (chattr +x)
// is kept, or the run refuses and the file stays; it is never dropped.

TEST_F(VolumesTest, DirectAccessFlagIsKeptOrRefused) {
  ROOT_OR_SKIP();
  VOLUME_OR_SKIP(work_on(Volume::kExt4WholeSeconds));
  write_input(kInput);
  const fs::path input = in_dir("infile.euc");
  const int fd = open(input.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  int flags = 0;
  const bool set = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                   (flags |= FS_DAX_FL, ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
  const int error = errno;
  close(fd);
  if (!set) GTEST_SKIP() << "SKIPPED LOUDLY: chattr +x refused here: " << std::strerror(error);
  link_outfile_to_input(LinkKind::kSymbolic);
  const Outcome outcome = run();
  if (outcome.status == 0) {
    EXPECT_EQ(file("infile.euc"), kResult);
    EXPECT_NE(flags_of(input) & FS_DAX_FL, 0) << "the flag was dropped without a word";
  } else {
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.err.rfind("dedupe: outfile.euc: ", 0), 0u) << outcome.err;
    EXPECT_EQ(file("infile.euc"), kInput);
    EXPECT_NE(flags_of(input) & FS_DAX_FL, 0);
  }
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// ---------------------------------------------------------------------------
// An output that grants write to nobody is never written, even by root, to
// whom the system itself would let it through: a disk's node as much as a
// regular file. The run's folder is a tmpfs of its own, where device nodes
// open whatever the temporary folder's mount forbids.

struct ReadOnlyCase {
  const char* name;
  bool disk;  // a block device node for a loop device, else a regular file
};

void PrintTo(const ReadOnlyCase& c, std::ostream* os) { *os << c.name; }

class WriteToNobody : public VolumesTest, public testing::WithParamInterface<ReadOnlyCase> {};

TEST_P(WriteToNobody, OutputIsNeverWritten) {
  ROOT_OR_SKIP();
  VOLUME_OR_SKIP(work_on(Volume::kTmpfs));
  const fs::path output = in_dir("outfile.euc");
  std::string contents = "keep\r\n";
  fs::path where = output;  // where its bytes are read back
  if (GetParam().disk) {
    contents.resize(64 * 1024, 'x');  // whole sectors
    spit(root_ / "disk", contents);
    const std::string loop = attach_loop(root_ / "disk");
    VOLUME_OR_SKIP(!loop.empty());
    struct stat device {};
    ASSERT_EQ(stat(loop.c_str(), &device), 0);
    ASSERT_EQ(mknod(output.c_str(), S_IFBLK | 0444, device.st_rdev), 0) << std::strerror(errno);
    where = loop;
  } else {
    spit(output, contents);
  }
  ASSERT_EQ(chmod(output.c_str(), 0444), 0);
  // Root may open it for writing: only the run's own rule keeps it whole.
  const int fd = open(output.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  close(fd);
  write_input(kInput);
  const Outcome outcome = run();
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "") << "a file that cannot be opened is a silent failure";
  EXPECT_TRUE(slurp(where) == contents) << "the output was written";
  EXPECT_EQ(fs::is_block_file(output), GetParam().disk);
  EXPECT_EQ(file("infile.euc"), kInput);
  EXPECT_EQ(file("duplicates.euc"), "b\r\n") << "complete before outfile.euc";
}

INSTANTIATE_TEST_SUITE_P(Volumes, WriteToNobody,
                         testing::Values(ReadOnlyCase{"disk", true}, ReadOnlyCase{"file", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
