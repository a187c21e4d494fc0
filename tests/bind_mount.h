#ifndef DEDUPE_TESTS_BIND_MOUNT_H_
#define DEDUPE_TESTS_BIND_MOUNT_H_

// A folder shown again at another place through a file system in user
// space (bindfs over FUSE, Linux): a file system that has neither unnamed
// files nor the exchange of two names, so that an in-place run takes its
// other path there.

#include <filesystem>
#include <string>

class BindMount {
 public:
  // Mounts `source` at `target` (an empty folder); `why_not()` says why it
  // could not.
  BindMount(const std::filesystem::path& source, const std::filesystem::path& target);
  // Unmounts, whatever the test found.
  ~BindMount();
  BindMount(const BindMount&) = delete;
  BindMount& operator=(const BindMount&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& why_not() const { return why_not_; }

 private:
  std::filesystem::path target_;
  bool mounted_ = false;
  std::string why_not_;
};

// Whether a test that cannot mount must fail rather than skip:
// DEDUPE_REQUIRE_FUSE=1, as CI sets it.
bool fuse_required();

#endif  // DEDUPE_TESTS_BIND_MOUNT_H_
