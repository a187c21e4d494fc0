#include "in_place/place_posix.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "in_place/place.h"
#include "platform/platform_posix.h"

namespace {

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

}  // namespace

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
    // Not a link, or nothing there yet: the place itself.
    if (n < 0 && (errno == EINVAL || errno == ENOENT)) return true;
    if (n < 0) return failed(error, false);
    if (static_cast<std::size_t>(n) == target.size() || links == kMaxLinks) {
      return failed(error, false, n == PATH_MAX ? ENAMETOOLONG : ELOOP);
    }
    target.resize(static_cast<std::size_t>(n));
    path = std::move(target);
  }
}

bool identity_of_entry(int folder, const std::string& name, FileIdentity* identity,
                       SystemError* error) {
  struct stat st;
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return failed(error, false);
  }
  *identity = identity_from(st);
  return true;
}

bool random_name(const std::string& name, std::string* result, SystemError* error) {
  static const char kLetters[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char random[6];
  if (!fill_random(random, sizeof random, error)) return false;
  *result = name + ".";
  for (const unsigned char r : random) *result += kLetters[r % 62];
  return true;
}

bool place_of(const char* name, FilePlace* place, SystemError* error) {
  int folder = -1;
  const bool found = locate(name, &folder, &place->name, error);
  struct stat st;
  const bool known = found && (::fstat(folder, &st) == 0 || failed(error, false));
  if (folder >= 0) ::close(folder);
  if (!known) return false;
  place->folder = identity_from(st);
  return true;
}
