// The platform on Linux and other POSIX systems.
#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace {

int descriptor(FileHandle file) { return static_cast<int>(file); }

// A call failed: its error goes to the caller.
bool fail_call(SystemError* error) {
  *error = errno;
  return false;
}

FileHandle fail_with(SystemError* error) {
  *error = errno;
  return kNoFile;
}

// An open that a signal interrupted is tried again.
int open_retrying(const char* name, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(name, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

FileHandle close_failing(int fd, int reason, SystemError* error) {
  ::close(fd);
  *error = reason;
  return kNoFile;
}

bool grants_write_to_nobody(const struct stat& st) {
  return S_ISREG(st.st_mode) && (st.st_mode & 0222) == 0;
}

}  // namespace

void prepare_process() {
  // With 0 and 1 closed at start, the input would take descriptor 0 and
  // "duplicates.euc" descriptor 1, and the summary would be appended to it.
  // A read-only /dev/null there keeps every file off 0 to 2, and a summary
  // written to a closed standard output fails as it should.
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      if (open("/dev/null", O_RDONLY) != fd) _exit(1);
    }
  }
  // Past a file size limit, a write fails with EFBIG once the signal is
  // ignored; the run then cuts the file back and says what happened.
  signal(SIGXFSZ, SIG_IGN);
}

FileHandle standard_output_handle() { return STDOUT_FILENO; }
FileHandle standard_error_handle() { return STDERR_FILENO; }

FileHandle open_for_reading(const char* name, SystemError* error) {
  const int fd = open_retrying(name, O_RDONLY);
  if (fd < 0) return fail_with(error);
  struct stat st;
  if (fstat(fd, &st) != 0) return close_failing(fd, errno, error);
  // A folder opens on Linux but holds no lines: it is not a text file.
  if (S_ISDIR(st.st_mode)) return close_failing(fd, EISDIR, error);
  return fd;
}

FileHandle open_for_writing(const char* name, SystemError* error) {
  // A file this open creates is the run's own, whatever the umask made of
  // its permissions; only a file that was there already is checked.
  int fd = open_retrying(name, O_WRONLY | O_CREAT | O_EXCL, 0666);
  if (fd >= 0) return fd;
  if (errno != EEXIST) return fail_with(error);
  fd = open_retrying(name, O_WRONLY);
  // A symbolic link to a missing file: create the file it points to.
  if (fd < 0 && errno == ENOENT) fd = open_retrying(name, O_WRONLY | O_CREAT, 0666);
  if (fd < 0) return fail_with(error);
  struct stat st;
  if (fstat(fd, &st) != 0) return close_failing(fd, errno, error);
  if (grants_write_to_nobody(st)) return close_failing(fd, EACCES, error);
  return fd;
}

bool close_file(FileHandle file, SystemError* error) {
  // After EINTR the descriptor is gone on Linux: never close it twice.
  if (::close(descriptor(file)) == 0 || errno == EINTR) return true;
  return fail_call(error);
}

std::int64_t read_file(FileHandle file, char* buffer, std::size_t size,
                       SystemError* error) {
  for (;;) {
    const ssize_t n = ::read(descriptor(file), buffer, size);
    if (n >= 0) return n;
    if (errno != EINTR) {
      *error = errno;
      return -1;
    }
  }
}

std::size_t write_file(FileHandle file, const char* bytes, std::size_t size,
                       SystemError* error) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(descriptor(file), bytes + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *error = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  return done;
}

bool truncate_file(FileHandle file, std::uint64_t length, SystemError* error) {
  const int fd = descriptor(file);
  const off_t at = static_cast<off_t>(length);
  if (::ftruncate(fd, at) == 0 && ::lseek(fd, at, SEEK_SET) == at) return true;
  return fail_call(error);
}

bool sync_file(FileHandle file, SystemError* error) {
  if (::fsync(descriptor(file)) == 0) return true;
  return fail_call(error);
}

namespace {

FileIdentity identity_from(const struct stat& st) {
  FileIdentity identity;
  if (S_ISREG(st.st_mode)) {
    identity.kind = FileIdentity::Kind::kRegular;
    identity.volume = st.st_dev;
    identity.file_low = st.st_ino;
  } else if (S_ISBLK(st.st_mode)) {
    // Two device nodes of one disk are two inodes: the disk is its number.
    identity.kind = FileIdentity::Kind::kBlockDevice;
    identity.file_high = st.st_rdev;
  } else {
    identity.kind = FileIdentity::Kind::kOther;
    identity.volume = st.st_dev;
    identity.file_low = st.st_ino;
  }
  identity.size = static_cast<std::uint64_t>(st.st_size);
  identity.modified = std::int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
  return identity;
}

// A name that leads nowhere: no such file, or a path that cannot be
// followed, which an open of the name would fail on too.
bool leads_nowhere(int error) {
  return error == ENOENT || error == ENOTDIR || error == ELOOP ||
         error == ENAMETOOLONG || error == EACCES;
}

}  // namespace

bool identity_of_file(FileHandle file, FileIdentity* identity, SystemError* error) {
  struct stat st;
  if (::fstat(descriptor(file), &st) != 0) {
    return fail_call(error);
  }
  *identity = identity_from(st);
  return true;
}

bool identity_of_name(const char* name, FileIdentity* identity, SystemError* error) {
  struct stat st;
  if (::stat(name, &st) == 0) {
    *identity = identity_from(st);
    return true;
  }
  if (leads_nowhere(errno)) {
    *identity = FileIdentity{};
    return true;
  }
  return fail_call(error);
}

namespace {

constexpr int kMaxLinks = 40;  // as the kernel follows them

int open_folder(int at, const char* path) {
  int fd;
  do {
    fd = ::openat(at, path, O_PATH | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Splits "a/b/c" into "a/b" and "c", "c" into "" and "c", "/c" into "/" and
// "c". The last part must name a file: not empty, "." or "..".
bool split_path(const std::string& path, std::string* folder, std::string* name) {
  const std::size_t slash = path.rfind('/');
  *folder = slash == std::string::npos ? "" : path.substr(0, slash == 0 ? 1 : slash);
  *name = slash == std::string::npos ? path : path.substr(slash + 1);
  return !name->empty() && *name != "." && *name != "..";
}

// Moves `*folder` (an open folder, or -1 for the current one) into `path`.
bool enter_folder(int* folder, const std::string& path, SystemError* error) {
  if (path.empty()) return true;
  const int next = open_folder(*folder < 0 ? AT_FDCWD : *folder, path.c_str());
  if (next < 0) {
    return fail_call(error);
  }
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
    if (!split_path(path, &part, base)) {
      *error = EISDIR;
      return false;
    }
    if (!enter_folder(folder, part.empty() && *folder < 0 ? "." : part, error)) {
      return false;
    }
    std::string target(PATH_MAX, '\0');
    const ssize_t n = ::readlinkat(*folder, base->c_str(), target.data(), target.size());
    if (n < 0 && errno == EINVAL) return true;  // not a link: the file itself
    if (n < 0) {
      return fail_call(error);
    }
    if (static_cast<std::size_t>(n) == target.size() || links == kMaxLinks) {
      *error = n == PATH_MAX ? ENAMETOOLONG : ELOOP;
      return false;
    }
    target.resize(static_cast<std::size_t>(n));
    path = std::move(target);
  }
}

// The identity of `name` in `folder` itself, a link not followed. False
// with ENOENT when there is none.
bool identity_in(int folder, const std::string& name, FileIdentity* identity,
                 SystemError* error) {
  struct stat st;
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return fail_call(error);
  }
  *identity = identity_from(st);
  return true;
}

// "NAME.XXXXXX" with six random letters.
bool random_name(const char* name, std::string* result, SystemError* error) {
  static const char kLetters[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char random[6];
  if (!fill_random(random, sizeof random, error)) return false;
  const char* slash = std::strrchr(name, '/');
  *result = std::string(slash ? slash + 1 : name) + ".";
  for (const unsigned char r : random) *result += kLetters[r % 62];
  return true;
}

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
  return fail_call(error);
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
  return fail_call(error);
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
  for (const std::string& name : present) {
    if (std::find(wanted.begin(), wanted.end(), name) != wanted.end()) continue;
    if (::fremovexattr(to, name.c_str()) != 0) {
      return fail_call(error);
    }
  }
  for (const std::string& name : wanted) {
    if (!copy_attribute(from, to, name, error)) return false;
  }
  return true;
}

}  // namespace

struct ReplacementFile::State {
  int folder = -1;        // holds the place
  std::string name;       // of the file to replace, in `folder`
  std::string temporary;  // the new file's name in `folder`; empty once gone
  int file = -1;          // the new file
};

ReplacementFile::ReplacementFile() : state_(new State) {}

ReplacementFile::~ReplacementFile() {
  if (state_->file >= 0) ::close(state_->file);
  if (!state_->temporary.empty()) ::unlinkat(state_->folder, state_->temporary.c_str(), 0);
  if (state_->folder >= 0) ::close(state_->folder);
  delete state_;
}

FileHandle ReplacementFile::handle() const { return state_->file; }

ReplacementFile::Outcome ReplacementFile::create(const char* name, FileHandle original,
                                                 SystemError* error) {
  State& s = *state_;
  if (!locate(name, &s.folder, &s.name, error)) return Outcome::kFailed;
  FileIdentity there;
  FileIdentity opened;
  if (!identity_in(s.folder, s.name, &there, error)) {
    return *error == ENOENT ? Outcome::kChanged : Outcome::kFailed;
  }
  if (!identity_of_file(original, &opened, error)) return Outcome::kFailed;
  if (!there.is_same_file(opened)) return Outcome::kChanged;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string candidate;
    if (!random_name(name, &candidate, error)) return Outcome::kFailed;
    // Mode 0: until it is complete and given the old file's owner and
    // permissions, the new file grants no one anything.
    const int fd = ::openat(s.folder, candidate.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0);
    if (fd >= 0) {
      s.file = fd;
      s.temporary = std::move(candidate);
      return Outcome::kDone;
    }
    if (errno != EEXIST && errno != EINTR) break;
  }
  *error = errno;
  return Outcome::kFailed;
}

bool ReplacementFile::keep_metadata(FileHandle original, SystemError* error) {
  const int file = state_->file;
  struct stat old_file;
  struct stat new_file;
  if (::fstat(descriptor(original), &old_file) != 0 || ::fstat(file, &new_file) != 0) {
    return fail_call(error);
  }
  // Owner first (it clears the set-ID bits), the permissions last, so that
  // the file grants nothing until it grants exactly what the old one did.
  if ((old_file.st_uid != new_file.st_uid || old_file.st_gid != new_file.st_gid) &&
      ::fchown(file, old_file.st_uid, old_file.st_gid) != 0) {
    return fail_call(error);
  }
  if (!copy_attributes(descriptor(original), file, error)) return false;
  if (::fchmod(file, old_file.st_mode & 07777) != 0 || ::fstat(file, &new_file) != 0) {
    return fail_call(error);
  }
  // The system may drop a set-group-ID bit silently; what it did not keep is
  // a failure, not a quieter file.
  if ((new_file.st_mode & 07777) != (old_file.st_mode & 07777) ||
      new_file.st_uid != old_file.st_uid || new_file.st_gid != old_file.st_gid) {
    *error = EPERM;
    return false;
  }
  return true;
}

bool ReplacementFile::sync(SystemError* error) {
  return ::fsync(state_->file) == 0 || fail_call(error);
}

ReplacementFile::Outcome ReplacementFile::put_in_place(const FileIdentity& expected,
                                                       SystemError* error) {
  State& s = *state_;
  const int folder = s.folder;
  const char* name = s.name.c_str();
  const char* temporary = s.temporary.c_str();
  FileIdentity there;
#ifdef RENAME_EXCHANGE
  // Exchanged, the old file is out of the place before it is checked: no one
  // can put another file there between the check and the replacement.
  if (::renameat2(folder, temporary, folder, name, RENAME_EXCHANGE) == 0) {
    const bool known = identity_in(folder, s.temporary, &there, error);
    if (known && there.is_same_version(expected)) {
      ::unlinkat(folder, temporary, 0);  // the old file, now under this name
      s.temporary.clear();
      return Outcome::kDone;
    }
    if (::renameat2(folder, temporary, folder, name, RENAME_EXCHANGE) != 0) {
      // The other file stays under the temporary name: never remove it.
      *error = errno;
      s.temporary.clear();
      return Outcome::kFailed;
    }
    return known ? Outcome::kChanged : Outcome::kFailed;
  }
  // A file system without the exchange: check, then rename, as close as can be.
  if (errno != EINVAL && errno != ENOSYS && errno != ENOENT) {
    *error = errno;
    return Outcome::kFailed;
  }
#endif
  if (!identity_in(folder, s.name, &there, error)) {
    return *error == ENOENT ? Outcome::kChanged : Outcome::kFailed;
  }
  if (!there.is_same_version(expected)) return Outcome::kChanged;
  if (::renameat(folder, temporary, folder, name) != 0) {
    *error = errno;
    return Outcome::kFailed;
  }
  s.temporary.clear();
  return Outcome::kDone;
}

void write_message(FileHandle standard_error, std::string_view line) {
  SystemError ignored = 0;
  write_file(standard_error, line.data(), line.size(), &ignored);
}

std::string error_text(SystemError error) { return std::strerror(error); }

namespace {

// The system's random device, for kernels or sandboxes without getrandom.
bool read_random_device(unsigned char* out, std::size_t size, SystemError* error) {
  const int fd = open_retrying("/dev/urandom", O_RDONLY);
  if (fd < 0) {
    return fail_call(error);
  }
  while (size > 0) {
    const ssize_t n = ::read(fd, out, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *error = n < 0 ? errno : EIO;
      ::close(fd);
      return false;
    }
    out += n;
    size -= static_cast<std::size_t>(n);
  }
  ::close(fd);
  return true;
}

}  // namespace

bool fill_random(void* bytes, std::size_t size, SystemError* error) {
  auto* out = static_cast<unsigned char*>(bytes);
  while (size > 0) {
    const ssize_t n = ::getrandom(out, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return read_random_device(out, size, error);
    out += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

void prefer_large_pages(void* memory, std::size_t size) {
#ifdef MADV_HUGEPAGE
  ::madvise(memory, size, MADV_HUGEPAGE);  // a refusal changes nothing
#else
  (void)memory;
  (void)size;
#endif
}
