// The platform on Linux and other POSIX systems.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/vfs.h>
#endif

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/platform.h"
#include "platform/platform_posix.h"

int open_retrying(int folder, const char* name, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::openat(folder, name, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

namespace {

// Closes a descriptor that the caller will not hand out, keeping `code`,
// the error that made it give up.
FileHandle close_failed(int fd, SystemError* error, int code) {
  ::close(fd);
  return failed(error, kNoFile, code);
}

// A disk holds data as a file does: its mode protects it the same way.
bool grants_write_to_nobody(const struct stat& st) {
  return (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) && (st.st_mode & 0222) == 0;
}

// Whether the process may write the file open on `fd`, as an open for
// writing would decide (permissions, a read-only mount, an immutable file),
// asked of the file itself. Where the system cannot ask by descriptor, the
// file's /proc path leads to it; with neither, the open is the check.
bool may_write(int fd) {
  if (faccessat(fd, "", W_OK, AT_EMPTY_PATH | AT_EACCESS) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  return access(path.c_str(), W_OK) == 0 || errno == ENOENT;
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
  const int fd = open_retrying(AT_FDCWD, name, O_RDONLY);
  if (fd < 0) return failed(error, kNoFile);
  struct stat st;
  if (fstat(fd, &st) != 0) return close_failed(fd, error, errno);
  // A folder opens on Linux but holds no lines: it is not a text file.
  if (S_ISDIR(st.st_mode)) return close_failed(fd, error, EISDIR);
  return fd;
}

FileHandle open_for_writing(const char* name, Create create, SystemError* error) {
  // A file this open creates is the run's own, whatever the umask made of
  // its permissions; only a file that was there already is checked.
  int fd = -1;
  if (create == Create::kYes) {
    fd = open_retrying(AT_FDCWD, name, O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (fd >= 0) return fd;
    if (errno != EEXIST) return failed(error, kNoFile);
  }
  fd = open_retrying(AT_FDCWD, name, O_WRONLY);
  // A symbolic link to a missing file: create the file it points to.
  if (fd < 0 && errno == ENOENT && create == Create::kYes) {
    fd = open_retrying(AT_FDCWD, name, O_WRONLY | O_CREAT, 0666);
  }
  if (fd < 0) return failed(error, kNoFile);
  struct stat st;
  if (fstat(fd, &st) != 0) return close_failed(fd, error, errno);
  if (grants_write_to_nobody(st)) return close_failed(fd, error, EACCES);
  return fd;
}

FileHandle open_for_replacing(const char* name, SystemError* error) {
  // Never waits for a writer: a pipe in the place is refused later.
  const int fd = open_retrying(AT_FDCWD, name, O_RDONLY | O_NONBLOCK);
  if (fd < 0) return failed(error, kNoFile);
  struct stat st;
  if (fstat(fd, &st) != 0 || fcntl(fd, F_SETFL, 0) != 0) return close_failed(fd, error, errno);
  if (grants_write_to_nobody(st)) return close_failed(fd, error, EACCES);
  if (!may_write(fd)) return close_failed(fd, error, errno);
  return fd;
}

void forget_cached_bytes(FileHandle file) {
#if defined(__linux__) && defined(POSIX_FADV_DONTNEED)
  // The file systems whose clients keep a copy that another name's writes
  // pass by: FUSE, NFS, SMB (both magics), 9p, Ceph. A local file system's
  // copy is the file itself, and dropping it would only cost a re-read.
  constexpr unsigned long kRemote[] = {0x65735546, 0x6969, 0x517B, 0xFF534D42,
                                       0xFE534D42, 0x01021997, 0x00C36400};
  struct statfs where;
  if (::fstatfs(descriptor(file), &where) != 0) return;
  for (const unsigned long magic : kRemote) {
    if (static_cast<unsigned long>(where.f_type) == magic) {
      ::posix_fadvise(descriptor(file), 0, 0, POSIX_FADV_DONTNEED);
      return;
    }
  }
#else
  (void)file;
#endif
}

bool close_file(FileHandle file, SystemError* error) {
  // After EINTR the descriptor is gone on Linux: never close it twice.
  if (::close(descriptor(file)) == 0 || errno == EINTR) return true;
  return failed(error, false);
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

std::int64_t read_file_at(FileHandle file, std::uint64_t offset, char* buffer,
                          std::size_t size, SystemError* error) {
  for (;;) {
    const ssize_t n = ::pread(descriptor(file), buffer, size, static_cast<off_t>(offset));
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
  return failed(error, false);
}

bool sync_file(FileHandle file, SystemError* error) {
  if (::fsync(descriptor(file)) == 0) return true;
  return failed(error, false);
}

bool claimed_by_another_run(int fd, bool* claimed) {
  struct flock probe = {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = static_cast<off_t>(kRunLockOffset);
  probe.l_len = 1;
  if (::fcntl(fd, F_OFD_GETLK, &probe) != 0) return false;
  *claimed = probe.l_type != F_UNLCK;
  return true;
}

RunLock lock_for_run(FileHandle file, SystemError* error) {
  const int fd = descriptor(file);
  const int access = ::fcntl(fd, F_GETFL);
  if (access < 0) return failed(error, RunLock::kFailed);
  bool shared = (access & O_ACCMODE) == O_RDONLY;
  struct flock lock = {};
  lock.l_type = shared ? F_RDLCK : F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = static_cast<off_t>(kRunLockOffset);
  lock.l_len = 1;
  int result;
  do {
    // A lock of the open file itself, not of the process: it cannot be
    // lost by closing another descriptor of the same file.
    result = ::fcntl(fd, F_OFD_SETLK, &lock);
    // Kernels before 3.15 know only whole-file locks of that kind.
    if (result != 0 && errno == EINVAL) {
      result = ::flock(fd, LOCK_EX | LOCK_NB);
      shared = false;
    }
  } while (result != 0 && errno == EINTR);
  // A shared claim keeps writers off; another run's shared claim is found
  // by asking whether an exclusive one could be had.
  if (result == 0 && shared) {
    bool claimed = false;
    if (!claimed_by_another_run(fd, &claimed)) return failed(error, RunLock::kFailed);
    if (claimed) return RunLock::kInUse;
  }
  if (result == 0) return RunLock::kHeld;
  switch (errno) {
    case EAGAIN:
    case EACCES:
      return RunLock::kInUse;
    case ENOLCK:
    case EOPNOTSUPP:
    case ENOSYS:
      return RunLock::kHeld;  // nothing to hold on this file system
    default:
      return failed(error, RunLock::kFailed);
  }
}

FileIdentity identity_from(const struct stat& st) {
  FileIdentity identity;
  if (S_ISREG(st.st_mode)) {
    identity.kind = FileIdentity::Kind::kRegular;
  } else if (S_ISBLK(st.st_mode)) {
    identity.kind = FileIdentity::Kind::kBlockDevice;
    identity.disk = st.st_rdev;
  } else {
    identity.kind = FileIdentity::Kind::kOther;
  }
  identity.volume = st.st_dev;
  identity.file_low = st.st_ino;
  identity.size = static_cast<std::uint64_t>(st.st_size);
  identity.modified = std::int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
  identity.changed = std::int64_t{st.st_ctim.tv_sec} * 1000000000 + st.st_ctim.tv_nsec;
  identity.links = static_cast<std::uint64_t>(st.st_nlink);
  return identity;
}

namespace {

// A name that leads nowhere: no such file, or a path that cannot be
// followed, which an open of the name would fail on too.
bool leads_nowhere(int error) {
  return error == ENOENT || error == ENOTDIR || error == ELOOP ||
         error == ENAMETOOLONG || error == EACCES;
}

}  // namespace

bool fresh_stat(int fd, struct stat* st) {
#if defined(STATX_BASIC_STATS) && defined(AT_STATX_FORCE_SYNC)
  struct statx x;
  if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_BASIC_STATS, &x) == 0) {
    *st = {};
    st->st_mode = x.stx_mode;
    st->st_uid = x.stx_uid;
    st->st_gid = x.stx_gid;
    st->st_nlink = x.stx_nlink;
    st->st_ino = x.stx_ino;
    st->st_dev = makedev(x.stx_dev_major, x.stx_dev_minor);
    st->st_rdev = makedev(x.stx_rdev_major, x.stx_rdev_minor);
    st->st_size = static_cast<off_t>(x.stx_size);
    st->st_mtim.tv_sec = static_cast<time_t>(x.stx_mtime.tv_sec);
    st->st_mtim.tv_nsec = static_cast<long>(x.stx_mtime.tv_nsec);
    st->st_ctim.tv_sec = static_cast<time_t>(x.stx_ctime.tv_sec);
    st->st_ctim.tv_nsec = static_cast<long>(x.stx_ctime.tv_nsec);
    return true;
  }
  if (errno != ENOSYS && errno != EINVAL) return false;
#endif
  return ::fstat(fd, st) == 0;
}

bool identity_of_file(FileHandle file, FileIdentity* identity, SystemError* error) {
  struct stat st;
  if (!fresh_stat(descriptor(file), &st)) return failed(error, false);
  *identity = identity_from(st);
  return true;
}

bool identity_of_target(const char* name, FileIdentity* identity, SystemError* error) {
  struct stat st;
  if (::stat(name, &st) == 0) {
    *identity = identity_from(st);
    return true;
  }
  if (leads_nowhere(errno)) {
    *identity = FileIdentity{};
    return true;
  }
  return failed(error, false);
}

void write_message(FileHandle standard_error, std::string_view line) {
  SystemError ignored = 0;
  write_file(standard_error, line.data(), line.size(), &ignored);
}

std::string error_text(SystemError error) { return std::strerror(error); }

namespace {

// The system's random device, for kernels or sandboxes without getrandom.
bool read_random_device(unsigned char* out, std::size_t size, SystemError* error) {
  const int fd = open_retrying(AT_FDCWD, "/dev/urandom", O_RDONLY);
  if (fd < 0) return failed(error, false);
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
