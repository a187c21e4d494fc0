// bindfs mounted and unmounted through its own commands.
#include "bind_mount.h"

#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Runs a command with its output discarded; its exit status, or -1.
int run_quietly(std::vector<std::string> words) {
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (std::freopen("/dev/null", "w", stdout) == nullptr ||
        std::freopen("/dev/null", "w", stderr) == nullptr) {
      _exit(126);
    }
    ::execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

BindMount::BindMount(const fs::path& source, const fs::path& target) : target_(target) {
  // Several runs side by side, and a link's two names one file, as on a
  // disk: the files' own inode numbers.
  const int status =
      run_quietly({"bindfs", "--multithreaded", "-o", "use_ino", source.string(), target.string()});
  if (status == 127) {
    why_not_ = "no bindfs (Debian package bindfs)";
  } else if (status != 0) {
    why_not_ = "bindfs cannot mount " + target.string() + " (status " + std::to_string(status) +
               "; /dev/fuse needs to be open to the user)";
  } else {
    mounted_ = true;
  }
}

BindMount::~BindMount() {
  if (!mounted_) return;
  // A file system in user space is unmounted by its user's command; root
  // can always detach it.
  if (run_quietly({"fusermount", "-u", target_.string()}) != 0) {
    ::umount2(target_.c_str(), MNT_DETACH);
  }
}

bool fuse_required() {
  const char* required = std::getenv("DEDUPE_REQUIRE_FUSE");
  return required != nullptr && std::strcmp(required, "1") == 0;
}
