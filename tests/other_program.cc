// The other programs of the stepper's table, and the child process that
// plays one.
#include "other_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

namespace fs = std::filesystem;

namespace {

constexpr char kSaved[] = "saved\r\ntext\r\n";
constexpr char kOther[] = "other\r\n";
constexpr char kOverwrite[] = "XYZ";        // over the first bytes, same size
constexpr char kAppended[] = "appended\r\n";
constexpr char kFirst[] = "first\r\n";      // written at the stop...
constexpr char kSecond[] = "second\r\n";    // ...and after the run, same descriptor
constexpr char kMapped[] = "MAP!";          // through a mapping, after the run
constexpr off_t kTruncatedSize = 10;
constexpr mode_t kNewMode = 0640;           // the file is made 0644
constexpr char kAttribute[] = "user.stepper";

// What a descriptor or mapping held from the stop to after the run: the
// other program is a process of its own, with one action.
int held_fd = -1;
char* held_map = nullptr;

bool write_all(int fd, const char* bytes) {
  const std::size_t size = std::strlen(bytes);
  return ::write(fd, bytes, size) == static_cast<ssize_t>(size);
}

bool write_and_close(const fs::path& place, int flags, const char* bytes) {
  const int fd = ::open(place.c_str(), flags, 0644);
  if (fd < 0) return false;
  const bool written = write_all(fd, bytes);
  return ::close(fd) == 0 && written;
}

bool holds(const fs::path& file, const std::string& bytes) {
  std::error_code error;
  return fs::is_regular_file(fs::symlink_status(file, error)) && slurp(file) == bytes;
}

bool has_mode(const fs::path& file, mode_t mode) {
  struct stat st {};
  return ::lstat(file.c_str(), &st) == 0 && (st.st_mode & 07777) == mode;
}

bool same_file(const fs::path& a, const fs::path& b) {
  struct stat sa {};
  struct stat sb {};
  return ::lstat(a.c_str(), &sa) == 0 && ::lstat(b.c_str(), &sb) == 0 &&
         sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

const std::vector<OtherAction> kActions = {
    // An editor's save: a new file renamed over the old one's name.
    {"save_by_rename", {}, nullptr,
     [](const fs::path& place) {
       const fs::path saved = place.parent_path() / "saved.tmp";
       return write_and_close(saved, O_WRONLY | O_CREAT | O_EXCL, kSaved) &&
              ::rename(saved.c_str(), place.c_str()) == 0;
     },
     nullptr,
     [](const fs::path& file, const std::string&) { return holds(file, kSaved); }},
    {"same_size_write", {}, nullptr,
     [](const fs::path& place) { return write_and_close(place, O_WRONLY, kOverwrite); },
     nullptr,
     [](const fs::path& file, const std::string& bytes) {
       return holds(file, kOverwrite + bytes.substr(std::strlen(kOverwrite)));
     }},
    {"append", {}, nullptr,
     [](const fs::path& place) { return write_and_close(place, O_WRONLY | O_APPEND, kAppended); },
     nullptr,
     [](const fs::path& file, const std::string& bytes) { return holds(file, bytes + kAppended); }},
    {"chmod", {}, nullptr,
     [](const fs::path& place) { return ::chmod(place.c_str(), kNewMode) == 0; },
     nullptr,
     [](const fs::path& file, const std::string& bytes) {
       return holds(file, bytes) && has_mode(file, kNewMode);
     },
     true},
    {"set_attribute", {}, nullptr,
     [](const fs::path& place) { return ::setxattr(place.c_str(), kAttribute, "kept", 4, 0) == 0; },
     nullptr,
     [](const fs::path& file, const std::string& bytes) {
       char value[8] = {};
       return holds(file, bytes) &&
              ::lgetxattr(file.c_str(), kAttribute, value, sizeof value) == 4 &&
              std::string(value) == "kept";
     },
     true},
    {"truncate", {}, nullptr,
     [](const fs::path& place) { return ::truncate(place.c_str(), kTruncatedSize) == 0; },
     nullptr,
     [](const fs::path& file, const std::string& bytes) {
       return holds(file, bytes.substr(0, kTruncatedSize));
     }},
    // The removal must stand: nothing may take the name again.
    {"remove", {}, nullptr,
     [](const fs::path& place) { return ::unlink(place.c_str()) == 0; },
     nullptr,
     [](const fs::path& file, const std::string&) {
       std::error_code error;
       return !fs::exists(fs::symlink_status(file, error));
     }},
    // A link to another file renamed over the name: neither it nor the
    // file it leads to may be touched.
    {"swap_a_link_in", {"other.euc"},
     [](const fs::path& folder) { spit(folder / "other.euc", kOther); },
     [](const fs::path& place) {
       const fs::path link = place.parent_path() / "link.tmp";
       return ::symlink("other.euc", link.c_str()) == 0 &&
              ::rename(link.c_str(), place.c_str()) == 0;
     },
     nullptr,
     [](const fs::path& file, const std::string&) {
       std::error_code error;
       return fs::is_symlink(fs::symlink_status(file, error)) &&
              fs::read_symlink(file, error) == "other.euc" &&
              holds(file.parent_path() / "other.euc", kOther);
     }},
    // A second name for the file: both names must still lead to one file.
    {"take_a_hard_link", {"linked.euc"}, nullptr,
     [](const fs::path& place) {
       return ::link(place.c_str(), (place.parent_path() / "linked.euc").c_str()) == 0;
     },
     nullptr,
     [](const fs::path& file, const std::string& bytes) {
       return holds(file, bytes) && same_file(file, file.parent_path() / "linked.euc");
     }},
    // A writer that opened the file at the stop and writes again after
    // the run: both lines must land in the file at the place.
    {"keep_writing", {}, nullptr,
     [](const fs::path& place) {
       held_fd = ::open(place.c_str(), O_WRONLY | O_APPEND);
       return held_fd >= 0 && write_all(held_fd, kFirst);
     },
     [](const fs::path&) { return write_all(held_fd, kSecond) && ::close(held_fd) == 0; },
     [](const fs::path& file, const std::string& bytes) {
       return holds(file, bytes + kFirst + kSecond);
     }},
    // A shared writable mapping taken at the stop, written after the run.
    {"write_through_a_mapping", {}, nullptr,
     [](const fs::path& place) {
       held_fd = ::open(place.c_str(), O_RDWR);
       if (held_fd < 0) return false;
       void* map = ::mmap(nullptr, 4, PROT_READ | PROT_WRITE, MAP_SHARED, held_fd, 0);
       held_map = map == MAP_FAILED ? nullptr : static_cast<char*>(map);
       return held_map != nullptr;
     },
     [](const fs::path&) {
       std::memcpy(held_map, kMapped, 4);
       return ::msync(held_map, 4, MS_SYNC) == 0 && ::munmap(held_map, 4) == 0 &&
              ::close(held_fd) == 0;
     },
     [](const fs::path& file, const std::string& bytes) {
       return holds(file, kMapped + bytes.substr(4));
     }},
};

// Closes every descriptor from 3 on but `a` and `b`.
void keep_only(int a, int b) {
  if (a > b) std::swap(a, b);
  ::close_range(3, a - 1, 0);
  ::close_range(a + 1, b - 1, 0);
  ::close_range(b + 1, ~0u, 0);
}

}  // namespace

const std::vector<OtherAction>& other_actions() { return kActions; }

bool keeps_user_attributes(const fs::path& folder) {
  const fs::path probe = folder / "attribute.probe";
  spit(probe, "");
  const bool kept = ::setxattr(probe.c_str(), kAttribute, "x", 1, 0) == 0;
  fs::remove(probe);
  return kept;
}

OtherProgram::OtherProgram(const OtherAction& action, const fs::path& place) {
  int acted[2];
  int ended[2];
  if (::pipe2(acted, O_CLOEXEC) != 0) return;
  if (::pipe2(ended, O_CLOEXEC) != 0) {
    ::close(acted[0]);
    ::close(acted[1]);
    return;
  }
  std::unique_lock<std::mutex> forking(fork_lock());
  pid_ = ::fork();
  if (pid_ < 0) {
    for (const int fd : {acted[0], acted[1], ended[0], ended[1]}) ::close(fd);
    return;
  }
  if (pid_ == 0) {
    // Only its own two ends: a copy of another's end of `ended` (made by a
    // test that runs stops side by side) would keep that one waiting.
    keep_only(acted[1], ended[0]);
    // The steps report by exit status: 0, or which one failed.
    const bool acted_at_stop = action.at_stop(place);
    const int why = errno;
    if (::write(acted[1], "!", 1) != 1) _exit(102);
    char byte;
    while (::read(ended[0], &byte, 1) > 0) {
    }
    if (!acted_at_stop) {
      // The system's reason, for the log of a stop that goes wrong.
      dprintf(STDERR_FILENO, "the other program could not act: %s\n", std::strerror(why));
      _exit(100);
    }
    _exit(action.after_run == nullptr || action.after_run(place) ? 0 : 101);
  }
  ::close(acted[1]);
  ::close(ended[0]);
  acted_ = acted[0];
  ended_ = ended[1];
}

OtherProgram::~OtherProgram() {
  if (acted_ >= 0) ::close(acted_);
  if (ended_ >= 0) ::close(ended_);
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

bool OtherProgram::acted_or_waits_on(const SyscallStepper& run) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  pollfd acted = {acted_, POLLIN, 0};
  while (std::chrono::steady_clock::now() < give_up) {
    if (::poll(&acted, 1, 1) > 0) return true;
    if (run.signal_pending()) return true;
  }
  return false;
}

std::string OtherProgram::finish() {
  if (pid_ <= 0) return "the other program did not start";
  ::close(ended_);
  ended_ = -1;
  // Waited for through a descriptor of the process, so that a program that
  // never ends is told, not waited on for ever.
  const int process = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  pollfd ended = {process, POLLIN, 0};
  if (process >= 0 && ::poll(&ended, 1, 10000) == 0) {
    ::close(process);
    return "the other program never finished";
  }
  if (process >= 0) ::close(process);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
  if (WIFEXITED(status) && WEXITSTATUS(status) == 100) return "the other program could not act";
  if (WIFEXITED(status) && WEXITSTATUS(status) == 101) {
    return "the other program could not finish after the run";
  }
  return "the other program ended with status " + std::to_string(status);
}
