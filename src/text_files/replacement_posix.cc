// The replacement on Linux and other POSIX systems.
//
// The new file is created without a name (O_TMPFILE) in the place's folder,
// and is named only once it is complete, synced and given its metadata, just
// before it is exchanged with the old file: a run killed before that, by any
// signal, leaves nothing. Where the file system cannot create such a file,
// it gets a name at once, which a handler removes when SIGINT, SIGTERM,
// SIGHUP or SIGQUIT arrives.
//
// What a SIGKILL can still leave, in the few system calls from naming the
// new file to removing the old one: the complete result under
// "outfile.euc.XXXXXX" before the exchange, or the old file under that name
// after it. Either is a whole file; the place holds a whole file throughout.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>
#if __has_include(<linux/capability.h>)
#include <linux/capability.h>
#endif
#if __has_include(<linux/fs.h>)
#include <linux/fs.h>
#endif

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "platform/platform_posix.h"
#include "text_files/replacement_file.h"

const bool ReplacementFile::kReplacesOpenFiles = true;

namespace {

// ---------------------------------------------------------------------------
// The place: the folder that holds the file a name leads to, and its name
// there.

constexpr int kMaxLinks = 40;  // as the kernel follows them

// Splits "a/b/c" into "a/b" and "c", "c" into "" and "c", "/c" into "/" and
// "c". The last part must name a file: not empty, "." or "..".
bool split_path(const std::string& path, std::string* folder, std::string* name) {
  const std::size_t slash = path.rfind('/');
  *folder = slash == std::string::npos ? "" : path.substr(0, slash == 0 ? 1 : slash);
  *name = slash == std::string::npos ? path : path.substr(slash + 1);
  return !name->empty() && *name != "." && *name != "..";
}

// Moves `*folder` (an open folder, or -1 for the current one) into `path`.
// O_PATH: passing through a folder needs no right to read it.
bool enter_folder(int* folder, const std::string& path, SystemError* error) {
  if (path.empty()) return true;
  const int next = open_retrying(*folder < 0 ? AT_FDCWD : *folder, path.c_str(),
                                 O_PATH | O_DIRECTORY);
  if (next < 0) return failed(error, false);
  if (*folder >= 0) ::close(*folder);
  *folder = next;
  return true;
}

// Follows `name` link by link to the folder that holds the file it leads to,
// left open in `*folder`, and the file's name there. Every step starts from
// the folder the last one reached, never from a path looked up again, so it
// works however deep the folder lies.
bool locate(const char* name, int* folder, std::string* base, SystemError* error) {
  *folder = -1;
  std::string path = name;
  for (int links = 0;; ++links) {
    std::string part;
    if (!split_path(path, &part, base)) return failed(error, false, EISDIR);
    if (!enter_folder(folder, part.empty() && *folder < 0 ? "." : part, error)) {
      return false;
    }
    std::string target(PATH_MAX, '\0');
    const ssize_t n = ::readlinkat(*folder, base->c_str(), target.data(), target.size());
    if (n < 0 && errno == EINVAL) return true;  // not a link: the file itself
    if (n < 0) return failed(error, false);
    if (static_cast<std::size_t>(n) == target.size() || links == kMaxLinks) {
      return failed(error, false, n == PATH_MAX ? ENAMETOOLONG : ELOOP);
    }
    target.resize(static_cast<std::size_t>(n));
    path = std::move(target);
  }
}

// The identity of the entry `name` in `folder` itself: a link there is not
// followed. False with ENOENT when there is none.
bool identity_of_entry(int folder, const std::string& name, FileIdentity* identity,
                       SystemError* error) {
  struct stat st;
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return failed(error, false);
  }
  *identity = identity_from(st);
  return true;
}

// "NAME.XXXXXX" with six random letters.
bool random_name(const std::string& name, std::string* result, SystemError* error) {
  static const char kLetters[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char random[6];
  if (!fill_random(random, sizeof random, error)) return false;
  *result = name + ".";
  for (const unsigned char r : random) *result += kLetters[r % 62];
  return true;
}

// ---------------------------------------------------------------------------
// Signals. The steps that give the new file a name and put it in the place
// run with the signals that end a run on request held back, so that none of
// them is left half done by one; a signal that came meanwhile ends the run
// as soon as they are over.

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

class StopSignalsHeld {
 public:
  StopSignalsHeld() {
    sigset_t held;
    sigemptyset(&held);
    for (const int signal : kStopSignals) sigaddset(&held, signal);
    ::sigprocmask(SIG_BLOCK, &held, &before_);
  }
  ~StopSignalsHeld() { ::sigprocmask(SIG_SETMASK, &before_, nullptr); }
  StopSignalsHeld(const StopSignalsHeld&) = delete;
  StopSignalsHeld& operator=(const StopSignalsHeld&) = delete;

 private:
  sigset_t before_;
};

// The named new file of a file system without unnamed files, removed when
// a stop signal arrives. The handler does only what is safe in one: it
// unlinks the name prepared beforehand, then lets the signal end the
// process as it would have, so that its exit status still tells which.
namespace on_stop {

volatile sig_atomic_t armed = 0;
int folder = -1;
char name[NAME_MAX + 1];
struct sigaction before[std::size(kStopSignals)];
bool installed[std::size(kStopSignals)];

void remove_and_stop(int signal) {
  if (armed) ::unlinkat(folder, name, 0);
  armed = 0;
  struct sigaction plain = {};
  plain.sa_handler = SIG_DFL;
  ::sigaction(signal, &plain, nullptr);
  ::raise(signal);  // delivered, with its own action, when this returns
}

// Called with the stop signals held. Only a signal left to its default
// action is taken over: one the process was started to ignore stays
// ignored, and a program that runs the run in-process keeps its own.
void arm(int in_folder, const std::string& file_name) {
  folder = in_folder;
  std::memcpy(name, file_name.c_str(), file_name.size() + 1);
  armed = 1;
  for (std::size_t i = 0; i < std::size(kStopSignals); ++i) {
    struct sigaction handler = {};
    handler.sa_handler = remove_and_stop;
    sigemptyset(&handler.sa_mask);
    installed[i] = ::sigaction(kStopSignals[i], nullptr, &before[i]) == 0 &&
                   (before[i].sa_flags & SA_SIGINFO) == 0 && before[i].sa_handler == SIG_DFL &&
                   ::sigaction(kStopSignals[i], &handler, nullptr) == 0;
  }
}

// The name no longer holds the new file (it took the place, or was
// removed): nothing for a handler to do.
void disarm() {
  if (!armed) return;
  armed = 0;
  for (std::size_t i = 0; i < std::size(kStopSignals); ++i) {
    if (installed[i]) ::sigaction(kStopSignals[i], &before[i], nullptr);
    installed[i] = false;
  }
}

}  // namespace on_stop

// ---------------------------------------------------------------------------
// The unnamed new file.

// Errors of an O_TMPFILE open that mean the file system (or a kernel older
// than 3.11, which sees a folder opened for writing) cannot make unnamed
// files, rather than that this one could not be made.
bool has_no_unnamed_files(int error) {
  return error == EOPNOTSUPP || error == EISDIR || error == EINVAL;
}

// The path through which the process may name its unnamed file without a
// privilege: linkat follows it to the open file itself.
std::string proc_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Whether linkat may name the file through its descriptor (AT_EMPTY_PATH):
// the kernel asks for CAP_DAC_READ_SEARCH.
bool may_link_descriptors() {
#ifdef _LINUX_CAPABILITY_VERSION_3
  __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  return (data[CAP_DAC_READ_SEARCH / 32].effective & (1u << (CAP_DAC_READ_SEARCH % 32))) != 0;
#else
  return false;
#endif
}

// Whether the unnamed file `fd` can be given a name when it is complete:
// through its descriptor, or through /proc where that needs a privilege.
// Checked before a byte is written to it: without a way to name it the run
// must make a named file instead.
bool can_be_named(int fd) {
  if (may_link_descriptors()) return true;
  struct stat through_proc;
  struct stat file;
  return ::stat(proc_path(fd).c_str(), &through_proc) == 0 && ::fstat(fd, &file) == 0 &&
         through_proc.st_dev == file.st_dev && through_proc.st_ino == file.st_ino;
}

bool link_unnamed(int fd, int folder, const std::string& name) {
  if (::linkat(fd, "", folder, name.c_str(), AT_EMPTY_PATH) == 0) return true;
  if (errno != ENOENT && errno != EPERM) return false;
  return ::linkat(AT_FDCWD, proc_path(fd).c_str(), folder, name.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

// ---------------------------------------------------------------------------
// Metadata.

// The names of the extended attributes of `fd`; none where the file system
// has none.
bool attribute_names(int fd, std::vector<std::string>* names, SystemError* error) {
  names->clear();
  std::vector<char> list;
  for (;;) {
    const ssize_t size = ::flistxattr(fd, nullptr, 0);
    if (size < 0 && errno == ENOTSUP) return true;
    if (size < 0) break;
    list.resize(static_cast<std::size_t>(size));
    const ssize_t got = ::flistxattr(fd, list.data(), list.size());
    if (got < 0 && errno == ERANGE) continue;  // grew meanwhile
    if (got < 0) break;
    for (ssize_t at = 0; at < got;) {
      names->emplace_back(&list[static_cast<std::size_t>(at)]);
      at += static_cast<ssize_t>(names->back().size()) + 1;
    }
    return true;
  }
  return failed(error, false);
}

// Attributes that describe or vouch for the old file's bytes: a measurement
// and a signature of them, and capabilities that the system itself drops
// whenever a file is written. Put on new bytes, they would lie.
bool belongs_to_old_bytes(const std::string& name) {
  return name == "security.ima" || name == "security.evm" || name == "security.capability";
}

bool copy_attribute(int from, int to, const std::string& name, SystemError* error) {
  std::vector<char> value;
  for (;;) {
    const ssize_t size = ::fgetxattr(from, name.c_str(), nullptr, 0);
    if (size < 0) break;
    value.resize(static_cast<std::size_t>(size));
    const ssize_t got = ::fgetxattr(from, name.c_str(), value.data(), value.size());
    if (got < 0 && errno == ERANGE) continue;
    if (got < 0) break;
    if (::fsetxattr(to, name.c_str(), value.data(), static_cast<std::size_t>(got), 0) != 0) break;
    return true;
  }
  return failed(error, false);
}

// Gives `to` exactly the extended attributes of `from`, the access-control
// list among them: those `to` inherited from its folder and `from` lacks
// are removed, since they could grant what `from` never did.
bool copy_attributes(int from, int to, SystemError* error) {
  std::vector<std::string> wanted;
  std::vector<std::string> present;
  if (!attribute_names(from, &wanted, error) || !attribute_names(to, &present, error)) {
    return false;
  }
  wanted.erase(std::remove_if(wanted.begin(), wanted.end(), belongs_to_old_bytes), wanted.end());
  for (const std::string& name : present) {
    if (std::find(wanted.begin(), wanted.end(), name) != wanted.end()) continue;
    if (::fremovexattr(to, name.c_str()) != 0) return failed(error, false);
  }
  for (const std::string& name : wanted) {
    if (!copy_attribute(from, to, name, error)) return false;
  }
  return true;
}

#ifdef FS_IOC_GETFLAGS
// The file flags that say how a file is kept, which its owner may set and
// which mean the same on new contents: not to be backed up, no access
// times, written synchronously, compressed or not, and the like. Immutable
// and append-only files are never replaced (they cannot be opened for
// writing); what the file system manages itself stays its own.
constexpr int kKeptFlags = FS_NODUMP_FL | FS_NOATIME_FL | FS_SYNC_FL | FS_SECRM_FL |
                           FS_UNRM_FL | FS_NOTAIL_FL | FS_COMPR_FL | FS_NOCOMP_FL;

// No flags at all on this file system, or none for such a file.
bool has_no_flags(int error) {
  return error == ENOTTY || error == EOPNOTSUPP || error == EINVAL || error == ENOSYS;
}

// The ioctl's argument is an int, whatever its declaration says.
bool copy_flags(int from, int to, SystemError* error) {
  int old_flags = 0;
  if (::ioctl(from, FS_IOC_GETFLAGS, &old_flags) != 0) {
    return has_no_flags(errno) || failed(error, false);
  }
  int new_flags = 0;
  if (::ioctl(to, FS_IOC_GETFLAGS, &new_flags) != 0) {
    return (has_no_flags(errno) && (old_flags & kKeptFlags) == 0) || failed(error, false);
  }
  const int wanted = (new_flags & ~kKeptFlags) | (old_flags & kKeptFlags);
  if (wanted == new_flags) return true;
  return ::ioctl(to, FS_IOC_SETFLAGS, &wanted) == 0 || failed(error, false);
}
#else
bool copy_flags(int, int, SystemError*) { return true; }
#endif

// Swaps two names in `folder` in one step. False with EINVAL or ENOSYS
// where the file system or the system cannot.
bool exchange(int folder, const std::string& a, const std::string& b) {
#ifdef RENAME_EXCHANGE
  return ::renameat2(folder, a.c_str(), folder, b.c_str(), RENAME_EXCHANGE) == 0;
#else
  errno = ENOSYS;
  return false;
#endif
}

bool cannot_exchange(int error) {
  return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP;
}

}  // namespace

// ---------------------------------------------------------------------------

struct ReplacementFile::State {
  int folder = -1;          // holds the place
  bool folder_open_for_reading = false;  // can be synced itself
  std::string name;         // the file to replace, in `folder`
  std::string given;        // the last part of the name the run gave
  int file = -1;            // the new file
  bool unnamed = false;     // no name yet, or never one
  // What lies under `spare` in `folder`: the run removes its own new file
  // only, and never what it could not put back.
  enum class Spare { kNothing, kNewFile, kOldFile, kOtherFile } spare_holds = Spare::kNothing;
  std::string spare;
  std::string left_behind;

  // A new file that did not take the place goes at once.
  void drop_new_file() {
    if (spare_holds != Spare::kNewFile) return;
    ::unlinkat(folder, spare.c_str(), 0);
    spare_holds = Spare::kNothing;
  }
  // Waits until the folder's names are on the storage device: the whole
  // file system's, where the folder cannot be read.
  bool sync_folder(SystemError* error) const {
    if (folder_open_for_reading) return ::fsync(folder) == 0 || failed(error, false);
    return ::syncfs(file) == 0 || failed(error, false);
  }
  // Puts back what was in the place, after an exchange found something
  // unexpected there. A few tries: a busy folder may let go.
  bool swap_back(SystemError* error) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (exchange(folder, spare, name)) {
        spare_holds = Spare::kNewFile;
        return true;
      }
      *error = errno;
    }
    spare_holds = Spare::kOtherFile;
    left_behind = spare;
    return false;
  }
  Outcome place(const FileIdentity& expected, SystemError* error);
};

ReplacementFile::ReplacementFile() : state_(new State) {}

ReplacementFile::~ReplacementFile() {
  State& s = *state_;
  {
    StopSignalsHeld held;
    s.drop_new_file();
    on_stop::disarm();
  }
  if (s.file >= 0) ::close(s.file);
  if (s.folder >= 0) ::close(s.folder);
  delete state_;
}

FileHandle ReplacementFile::handle() const { return state_->file; }

const std::string& ReplacementFile::left_behind() const { return state_->left_behind; }

ReplacementFile::Outcome ReplacementFile::create(const char* name, FileHandle original,
                                                 SystemError* error) {
  State& s = *state_;
  if (!locate(name, &s.folder, &s.name, error)) return Outcome::kFailed;
  const char* slash = std::strrchr(name, '/');
  s.given = slash ? slash + 1 : name;
  FileIdentity there;
  FileIdentity opened;
  if (!identity_of_entry(s.folder, s.name, &there, error)) {
    return *error == ENOENT ? Outcome::kChanged : Outcome::kFailed;
  }
  if (!identity_of_file(original, &opened, error)) return Outcome::kFailed;
  if (!there.is_same_file(opened)) return Outcome::kChanged;
  // Read access lets the folder be synced once the names changed; a folder
  // the user may only write and pass through is synced with its file system.
  const int readable = open_retrying(s.folder, ".", O_RDONLY | O_DIRECTORY);
  if (readable >= 0) {
    ::close(s.folder);
    s.folder = readable;
    s.folder_open_for_reading = true;
  }

  // Mode 0: until it is complete and given the old file's owner and
  // permissions, the new file grants no one anything.
#ifdef O_TMPFILE
  s.file = open_retrying(s.folder, ".", O_TMPFILE | O_WRONLY, 0);
  if (s.file < 0 && !has_no_unnamed_files(errno)) return failed(error, Outcome::kFailed);
  if (s.file >= 0 && !can_be_named(s.file)) {
    ::close(s.file);
    s.file = -1;
  }
#endif
  s.unnamed = s.file >= 0;
  for (int attempt = 0; !s.unnamed && attempt < 100; ++attempt) {
    std::string candidate;
    if (!random_name(s.given, &candidate, error)) return Outcome::kFailed;
    StopSignalsHeld held;  // a signal between creating and arming would leave it
    const int fd = open_retrying(s.folder, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0);
    if (fd >= 0) {
      s.file = fd;
      s.spare = std::move(candidate);
      s.spare_holds = State::Spare::kNewFile;
      on_stop::arm(s.folder, s.spare);
      break;
    }
    if (errno != EEXIST) return failed(error, Outcome::kFailed);
  }
  if (s.file < 0) return failed(error, Outcome::kFailed, EEXIST);
  // The run's lock from the start: once the file is in the place, a second
  // run that opens it finds it taken.
  if (lock_for_run(s.file, error) == RunLock::kFailed) return Outcome::kFailed;
  return Outcome::kDone;
}

bool ReplacementFile::keep_metadata(FileHandle original, SystemError* error) {
  const int file = state_->file;
  const int from = descriptor(original);
  struct stat old_file;
  struct stat new_file;
  if (::fstat(from, &old_file) != 0 || ::fstat(file, &new_file) != 0) {
    return failed(error, false);
  }
  // Owner first (it clears the set-ID bits). While the attributes are
  // copied the file grants its owner reading and writing, which setting a
  // user's own attributes needs, and nobody else anything; the permissions
  // come last, so that it grants exactly what the old one did only then.
  if ((old_file.st_uid != new_file.st_uid || old_file.st_gid != new_file.st_gid) &&
      ::fchown(file, old_file.st_uid, old_file.st_gid) != 0) {
    return failed(error, false);
  }
  if (::fchmod(file, 0600) != 0) return failed(error, false);
  if (!copy_attributes(from, file, error) || !copy_flags(from, file, error)) return false;
  if (::fchmod(file, old_file.st_mode & 07777) != 0 || ::fstat(file, &new_file) != 0) {
    return failed(error, false);
  }
  // The system may drop a set-group-ID bit silently; what it did not keep is
  // a failure, not a quieter file.
  if ((new_file.st_mode & 07777) != (old_file.st_mode & 07777) ||
      new_file.st_uid != old_file.st_uid || new_file.st_gid != old_file.st_gid) {
    return failed(error, false, EPERM);
  }
  return true;
}

bool ReplacementFile::sync(SystemError* error) { return sync_file(state_->file, error); }

// Names the new file, exchanges it with the old one, checks what came out
// of the place and removes it; called with the stop signals held.
ReplacementFile::Outcome ReplacementFile::State::place(const FileIdentity& expected,
                                                       SystemError* error) {
  for (int attempt = 0; unnamed && attempt < 100; ++attempt) {
    if (!random_name(given, &spare, error)) return Outcome::kFailed;
    if (link_unnamed(file, folder, spare)) {
      unnamed = false;
      spare_holds = Spare::kNewFile;
    } else if (errno != EEXIST) {
      return failed(error, Outcome::kFailed);
    }
  }
  if (unnamed) return failed(error, Outcome::kFailed, EEXIST);

  // Every change to the old file moves its change time, but so does the
  // exchange itself: the whole version is checked just before it, and what
  // the exchange leaves alone just after.
  FileIdentity there;
  if (!identity_of_entry(folder, name, &there, error)) {
    return *error == ENOENT ? Outcome::kChanged : Outcome::kFailed;
  }
  if (!there.is_same_version(expected)) return Outcome::kChanged;
  if (exchange(folder, spare, name)) {
    // The old file is out of the place before it is checked again: no one
    // can put another file there between the check and the replacement.
    on_stop::disarm();
    spare_holds = Spare::kOldFile;
    const bool known = identity_of_entry(folder, spare, &there, error);
    if (!known || !there.is_same_contents(expected)) {
      SystemError why = *error;
      if (!swap_back(&why)) return failed(error, Outcome::kLeftBehind, why);
      return known ? Outcome::kChanged : Outcome::kFailed;
    }
    SystemError removal = 0;
    if (::unlinkat(folder, spare.c_str(), 0) == 0) {
      spare_holds = Spare::kNothing;
    } else {
      removal = errno;
      left_behind = spare;  // the old file: the user's to see to
    }
    if (!sync_folder(error)) return Outcome::kFailed;
    if (removal != 0) return failed(error, Outcome::kLeftBehind, removal);
    return Outcome::kDone;
  }
  // No place to exchange with (it is gone since) is a place that changed.
  if (errno == ENOENT) return Outcome::kChanged;
  if (!cannot_exchange(errno)) return failed(error, Outcome::kFailed);

  // A file system without the exchange: the check above, then the rename,
  // as close together as can be.
  if (::renameat(folder, spare.c_str(), folder, name.c_str()) != 0) {
    return failed(error, Outcome::kFailed);
  }
  on_stop::disarm();
  spare_holds = Spare::kNothing;
  return sync_folder(error) ? Outcome::kDone : Outcome::kFailed;
}

ReplacementFile::Outcome ReplacementFile::put_in_place(const FileIdentity& expected,
                                                       SystemError* error) {
  StopSignalsHeld held;
  const Outcome outcome = state_->place(expected, error);
  state_->drop_new_file();
  on_stop::disarm();
  return outcome;
}
