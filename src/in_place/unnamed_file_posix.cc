#include "in_place/unnamed_file_posix.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#if __has_include(<linux/capability.h>)
#include <linux/capability.h>
#endif

#include <cerrno>

#include "platform/platform_posix.h"

namespace {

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

}  // namespace

FileHandle create_unnamed(int folder, SystemError* error) {
  *error = 0;
#ifdef O_TMPFILE
  // Mode 0: until it is complete and given the old file's owner and
  // permissions, the new file grants no one anything.
  const int fd = open_retrying(folder, ".", O_TMPFILE | O_WRONLY, 0);
  if (fd < 0) return has_no_unnamed_files(errno) ? kNoFile : failed(error, kNoFile);
  if (can_be_named(fd)) return fd;
  ::close(fd);
#else
  (void)folder;
#endif
  return kNoFile;
}

bool name_unnamed(int fd, int folder, const std::string& name) {
  if (::linkat(fd, "", folder, name.c_str(), AT_EMPTY_PATH) == 0) return true;
  if (errno != ENOENT && errno != EPERM) return false;
  return ::linkat(AT_FDCWD, proc_path(fd).c_str(), folder, name.c_str(), AT_SYMLINK_FOLLOW) == 0;
}
