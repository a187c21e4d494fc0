#include "in_place/swap_by_rename_posix.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "in_place/place_posix.h"
#include "platform/platform_posix.h"

namespace {

using Outcome = ReplacementFile::Outcome;

// Errors of a hard link that mean the file system makes none.
bool cannot_link(int error) { return error == EPERM || error == EOPNOTSUPP || error == ENOSYS; }

// Moves what the place holds to a new name beside it: random, and checked
// to be free (the file system cannot be told not to replace).
bool move_aside(int folder, const std::string& name, const std::string& given,
                std::string* aside, SystemError* error) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (!random_name(given, aside, error)) return false;
    struct stat st;
    if (::fstatat(folder, aside->c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) continue;
    if (errno != ENOENT) return failed(error, false);
    if (::renameat(folder, name.c_str(), folder, aside->c_str()) == 0) return true;
    return failed(error, false);
  }
  return failed(error, false, EEXIST);
}

bool holds(int folder, const std::string& entry, const FileIdentity& identity) {
  FileIdentity there;
  SystemError ignored = 0;
  return identity_of_entry(folder, entry, &there, &ignored) && there.is_same_file(identity);
}

}  // namespace

bool put_in_free_place(int folder, const std::string& from, const std::string& to) {
#ifdef RENAME_NOREPLACE
  if (::renameat2(folder, from.c_str(), folder, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return false;
#endif
  if (::linkat(folder, from.c_str(), folder, to.c_str(), 0) == 0) {
    ::unlinkat(folder, from.c_str(), 0);
    return true;
  }
  if (!cannot_link(errno)) return false;
  struct stat st;
  if (::fstatat(folder, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = EEXIST;
    return false;
  }
  return errno == ENOENT && ::renameat(folder, from.c_str(), folder, to.c_str()) == 0;
}

Outcome swap_by_rename(int folder, const std::string& name, const std::string& incoming,
                       const FileIdentity& expected, const std::string& given, Swap* swap,
                       SystemError* error) {
  *swap = {};
  std::string aside;
  if (!move_aside(folder, name, given, &aside, error)) {
    // An empty place is a place that changed: a removal stands.
    return *error == ENOENT ? Outcome::kChanged : Outcome::kFailed;
  }
  if (!holds(folder, aside, expected)) {
    // Another program's file: back where it was, unless yet another came.
    if (!put_in_free_place(folder, aside, name)) *swap = {aside, false};
    return Outcome::kChanged;
  }
  *swap = {aside, true};
  if (put_in_free_place(folder, incoming, name)) return Outcome::kDone;
  // Saved in the instant the place stood empty: that file stays.
  if (errno == EEXIST) return Outcome::kChanged;
  *error = errno;
  if (put_in_free_place(folder, aside, name)) *swap = {};
  return Outcome::kFailed;
}
