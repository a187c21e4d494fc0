// The platform on Linux and other POSIX systems.
#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"

namespace {

int descriptor(FileHandle file) { return static_cast<int>(file); }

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
  if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    // A folder opens on Linux but holds no lines: it is not a text file.
    *error = S_ISDIR(st.st_mode) ? EISDIR : errno;
    ::close(fd);
    return kNoFile;
  }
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
  if (fstat(fd, &st) != 0 || grants_write_to_nobody(st)) {
    *error = grants_write_to_nobody(st) ? EACCES : errno;
    ::close(fd);
    return kNoFile;
  }
  return fd;
}

FileHandle create_replacement_for(const char* name, std::string* path,
                                  std::string* target, SystemError* error) {
  char real[PATH_MAX];
  if (::realpath(name, real) == nullptr) return fail_with(error);
  *target = real;
  const char* base = std::strrchr(name, '/');
  *path = target->substr(0, target->rfind('/') + 1) + (base ? base + 1 : name) +
          ".XXXXXX";
  const int fd = ::mkostemp(path->data(), O_CLOEXEC);
  if (fd < 0) return fail_with(error);
  return fd;
}

bool close_file(FileHandle file, SystemError* error) {
  // After EINTR the descriptor is gone on Linux: never close it twice.
  if (::close(descriptor(file)) == 0 || errno == EINTR) return true;
  *error = errno;
  return false;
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
  *error = errno;
  return false;
}

bool sync_file(FileHandle file, SystemError* error) {
  if (::fsync(descriptor(file)) == 0) return true;
  *error = errno;
  return false;
}

bool copy_permissions(FileHandle model, FileHandle file, SystemError* error) {
  struct stat st;
  if (::fstat(descriptor(model), &st) == 0 &&
      ::fchmod(descriptor(file), st.st_mode & 07777) == 0) {
    return true;
  }
  *error = errno;
  return false;
}

bool replace_file(const char* source, const char* target, SystemError* error) {
  if (::rename(source, target) == 0) return true;
  *error = errno;
  return false;
}

void remove_file(const char* name) { ::unlink(name); }

namespace {

FileIdentity identity_from(const struct stat& st) {
  FileIdentity identity;
  identity.known = true;
  identity.regular = S_ISREG(st.st_mode);
  identity.volume = st.st_dev;
  identity.file_low = st.st_ino;
  return identity;
}

}  // namespace

FileIdentity identity_of_file(FileHandle file) {
  struct stat st;
  if (::fstat(descriptor(file), &st) != 0) return {};
  return identity_from(st);
}

FileIdentity identity_of_name(const char* name) {
  struct stat st;
  if (::stat(name, &st) != 0) return {};
  return identity_from(st);
}

std::string error_text(SystemError error) { return std::strerror(error); }

void fill_random(void* bytes, std::size_t size) {
  auto* out = static_cast<unsigned char*>(bytes);
  while (size > 0) {
    const ssize_t n = ::getrandom(out, size, 0);
    if (n < 0 && errno == EINTR) continue;
    // Without a random source the secret cannot be kept; carrying on with a
    // guessable one would be worse than stopping.
    if (n <= 0) std::abort();
    out += n;
    size -= static_cast<std::size_t>(n);
  }
}

void prefer_large_pages(void* memory, std::size_t size) {
#ifdef MADV_HUGEPAGE
  ::madvise(memory, size, MADV_HUGEPAGE);  // a refusal changes nothing
#else
  (void)memory;
  (void)size;
#endif
}
