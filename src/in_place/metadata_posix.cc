// What a file is besides its contents on Linux and other POSIX systems:
// owner, group, permission bits, extended attributes (access-control lists
// among them) and the file flags.
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#if __has_include(<linux/fs.h>)
#include <linux/fs.h>
#endif

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "in_place/metadata.h"
#include "platform/platform_posix.h"

namespace {

// The names of the extended attributes of `fd`; none where the file system
// has none. The list may change between the call that sizes it and the
// one that reads it: a list that grew is read again.
bool attribute_names(int fd, std::vector<std::string>* names, SystemError* error) {
  names->clear();
  std::vector<char> list;
  for (;;) {
    const ssize_t size = ::flistxattr(fd, nullptr, 0);
    if (size < 0 && (errno == ENOTSUP || errno == ENOSYS)) return true;
    if (size < 0) return failed(error, false);
    // Room for at least one byte: with none the call only sizes the list.
    list.resize(static_cast<std::size_t>(size) + 1);
    const ssize_t got = ::flistxattr(fd, list.data(), list.size());
    if (got < 0 && errno == ERANGE) continue;
    if (got < 0) return failed(error, false);
    if (static_cast<std::size_t>(got) >= list.size()) continue;
    for (std::size_t at = 0; at < static_cast<std::size_t>(got);) {
      const std::size_t end = std::find(list.begin() + static_cast<std::ptrdiff_t>(at),
                                        list.begin() + got, '\0') - list.begin();
      if (end > at) names->emplace_back(&list[at], end - at);
      at = end + 1;
    }
    std::sort(names->begin(), names->end());
    return true;
  }
}

// Attributes that describe or vouch for the old file's bytes: a measurement
// and a signature of them, and capabilities that the system itself drops
// whenever a file is written. Put on new bytes, they would lie.
bool belongs_to_old_bytes(const std::string& name) {
  return name == "security.ima" || name == "security.evm" || name == "security.capability";
}

// The value of attribute `name` of `fd`, read again if it grew meanwhile.
bool attribute_value(int fd, const std::string& name, std::vector<char>* value,
                     SystemError* error) {
  for (;;) {
    const ssize_t size = ::fgetxattr(fd, name.c_str(), nullptr, 0);
    if (size < 0) return failed(error, false);
    value->resize(static_cast<std::size_t>(size) + 1);
    const ssize_t got = ::fgetxattr(fd, name.c_str(), value->data(), value->size());
    if (got < 0 && errno == ERANGE) continue;
    if (got < 0) return failed(error, false);
    if (static_cast<std::size_t>(got) >= value->size()) continue;
    value->resize(static_cast<std::size_t>(got));
    return true;
  }
}

// The attributes an in-place result carries: every one but those of the
// old bytes, by name, with their values.
using Attributes = std::vector<std::pair<std::string, std::vector<char>>>;

bool kept_attributes(int fd, Attributes* attributes, SystemError* error) {
  std::vector<std::string> names;
  if (!attribute_names(fd, &names, error)) return false;
  attributes->clear();
  for (std::string& name : names) {
    if (belongs_to_old_bytes(name)) continue;
    std::vector<char> value;
    if (!attribute_value(fd, name, &value, error)) return false;
    attributes->emplace_back(std::move(name), std::move(value));
  }
  return true;
}

// Gives `to` exactly the extended attributes of `from`, the access-control
// list among them: those `to` inherited from its folder and `from` lacks
// are removed, since they could grant what `from` never did.
bool copy_attributes(int from, int to, SystemError* error) {
  Attributes wanted;
  std::vector<std::string> present;
  if (!kept_attributes(from, &wanted, error) || !attribute_names(to, &present, error)) {
    return false;
  }
  for (const std::string& name : present) {
    const bool kept = std::any_of(wanted.begin(), wanted.end(),
                                  [&](const auto& attribute) { return attribute.first == name; });
    if (!kept && ::fremovexattr(to, name.c_str()) != 0) return failed(error, false);
  }
  for (const auto& [name, value] : wanted) {
    if (::fsetxattr(to, name.c_str(), value.data(), value.size(), 0) != 0) {
      return failed(error, false);
    }
  }
  return true;
}

#ifdef FS_IOC_GETFLAGS
// The file flags, as the owner (or root) sets them with chattr. Each is
// either kept, or left to the file system, or vouches for the old bytes;
// a flag the run does not know stops it, so none is ever dropped unseen.
//
// Kept: what says how a file is kept and means the same for new contents:
// not to be backed up, no access times, written synchronously, erased
// securely, undeletable, no tail merging, compressed or not, direct access
// to persistent memory, no copy on write, data journalled, the project
// handed down. Immutable and append-only files are never replaced (they
// cannot be opened for writing).
constexpr unsigned kKeptFlags = FS_NODUMP_FL | FS_NOATIME_FL | FS_SYNC_FL | FS_SECRM_FL |
                                FS_UNRM_FL | FS_NOTAIL_FL | FS_COMPR_FL | FS_NOCOMP_FL |
                                FS_NOCOW_FL | FS_JOURNAL_DATA_FL | FS_PROJINHERIT_FL
#ifdef FS_DAX_FL
                                | FS_DAX_FL
#endif
    ;
// The file system's own: how it stores the file (extents, inline data, a
// compression's state, a large file, an index) and, for folders only,
// what it hands down. Encryption comes from the folder the new file is in:
// it must match, and is checked as a kept flag is.
constexpr unsigned kFileSystemFlags = 0x00000200u /* compression dirty */ |
                                      0x00000400u /* compressed blocks */ |
                                      0x00000800u /* encrypted */ | FS_INDEX_FL |
                                      0x00040000u /* huge file */ | FS_EXTENT_FL |
                                      0x00200000u /* attribute inode */ |
                                      0x00400000u /* blocks past the end */ |
                                      0x10000000u /* inline data */ | FS_DIRSYNC_FL |
                                      FS_TOPDIR_FL | 0x40000000u /* case folded */;
// Vouches for the old bytes alone, as a signature does: never carried.
constexpr unsigned kVerityFlag = 0x00100000u;
constexpr unsigned kEncryptedFlag = 0x00000800u;

// No flags at all on this file system, or none for such a file.
bool has_no_flags(int error) {
  return error == ENOTTY || error == EOPNOTSUPP || error == EINVAL || error == ENOSYS;
}

// The ioctl's argument is an int, whatever its declaration says. `*flags`
// is 0 where the file system keeps none.
bool flags_of(int fd, unsigned* flags, SystemError* error) {
  int value = 0;
  if (::ioctl(fd, FS_IOC_GETFLAGS, &value) != 0) {
    *flags = 0;
    return has_no_flags(errno) || failed(error, false);
  }
  *flags = static_cast<unsigned>(value);
  return true;
}

// What the new file must show of the old file's flags.
unsigned carried(unsigned flags) { return flags & (kKeptFlags | kEncryptedFlag); }

bool copy_flags(int from, int to, SystemError* error) {
  unsigned old_flags = 0;
  unsigned new_flags = 0;
  if (!flags_of(from, &old_flags, error) || !flags_of(to, &new_flags, error)) return false;
  const unsigned unknown = old_flags & ~(kKeptFlags | kFileSystemFlags | kVerityFlag);
  if (unknown != 0) return failed(error, false, EOPNOTSUPP);
  const unsigned wanted = (new_flags & ~kKeptFlags) | (old_flags & kKeptFlags);
  if (wanted != new_flags) {
    const int value = static_cast<int>(wanted);
    if (::ioctl(to, FS_IOC_SETFLAGS, &value) != 0) return failed(error, false);
    if (!flags_of(to, &new_flags, error)) return false;
  }
  // A file system may take a flag without a word and not keep it (no copy
  // on write, once a file holds data): what it did not keep is a failure.
  return carried(new_flags) == carried(old_flags) || failed(error, false, EOPNOTSUPP);
}
#else
bool flags_of(int, unsigned* flags, SystemError*) {
  *flags = 0;
  return true;
}
unsigned carried(unsigned flags) { return flags; }
bool copy_flags(int, int, SystemError*) { return true; }
#endif

// Everything the proof compares, of one file: the permission bits, owner
// and group, the kept attributes with their values and the carried flags,
// each with its length, so that no two different files read the same.
bool record_of(int fd, MetadataRecord* record, SystemError* error) {
  struct stat st;
  Attributes attributes;
  unsigned flags = 0;
  if (!fresh_stat(fd, &st)) return failed(error, false);
  if (!kept_attributes(fd, &attributes, error) || !flags_of(fd, &flags, error)) return false;
  std::string& parts = record->parts;
  parts = std::to_string(st.st_mode & 07777) + ' ' + std::to_string(st.st_uid) + ' ' +
          std::to_string(st.st_gid) + ' ' + std::to_string(carried(flags));
  for (const auto& [name, value] : attributes) {
    parts += ' ' + std::to_string(name.size()) + ':' + name + std::to_string(value.size()) + ':';
    parts.append(value.data(), value.size());
  }
  return true;
}

}  // namespace

bool keep_metadata(FileHandle original, FileHandle new_file, MetadataRecord* kept,
                   SystemError* error) {
  const int from = descriptor(original);
  const int file = descriptor(new_file);
  struct stat old_st;
  struct stat new_st;
  if (::fstat(from, &old_st) != 0 || ::fstat(file, &new_st) != 0) {
    return failed(error, false);
  }
  // Owner first (it clears the set-ID bits). While the attributes are
  // copied the file grants its owner reading and writing, which setting a
  // user's own attributes needs, and nobody else anything; the permissions
  // come last, so that it grants exactly what the old one did only then.
  if ((old_st.st_uid != new_st.st_uid || old_st.st_gid != new_st.st_gid) &&
      ::fchown(file, old_st.st_uid, old_st.st_gid) != 0) {
    return failed(error, false);
  }
  if (::fchmod(file, 0600) != 0) return failed(error, false);
  if (!copy_attributes(from, file, error) || !copy_flags(from, file, error)) return false;
  if (::fchmod(file, old_st.st_mode & 07777) != 0 || ::fstat(file, &new_st) != 0) {
    return failed(error, false);
  }
  // The system may drop a set-group-ID bit silently; what it did not keep is
  // a failure, not a quieter file.
  if ((new_st.st_mode & 07777) != (old_st.st_mode & 07777) || new_st.st_uid != old_st.st_uid ||
      new_st.st_gid != old_st.st_gid) {
    return failed(error, false, EPERM);
  }
  return record_of(file, kept, error);
}

bool same_metadata(FileHandle old_file, const MetadataRecord& kept, bool* same,
                   SystemError* error) {
  MetadataRecord now;
  if (!record_of(descriptor(old_file), &now, error)) return false;
  *same = now == kept;
  return true;
}
