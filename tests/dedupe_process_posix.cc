// The end-to-end tests' process launcher on POSIX: fork, redirect, exec.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "dedupe_process.h"

namespace fs = std::filesystem;

namespace {

void limit(int resource, unsigned long long bytes) {
  if (bytes == 0) return;
  const auto value = static_cast<rlim_t>(bytes);
  const rlimit limits{value, value};
  if (value != bytes || setrlimit(resource, &limits) != 0) _exit(126);
}

int open_output(const fs::path& path, OutputMode mode) {
  switch (mode) {
    case OutputMode::kTruncate: return open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    case OutputMode::kAppend: return open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    case OutputMode::kReadWrite: return open(path.c_str(), O_RDWR | O_CREAT, 0644);
  }
  return -1;
}

// Groups first: once the user is no longer root, they cannot change.
void become(const Credentials& who) {
  const std::vector<gid_t> groups(who.other_groups.begin(), who.other_groups.end());
  if (setgroups(groups.size(), groups.data()) != 0 || setgid(who.group) != 0 ||
      setuid(who.user) != 0) {
    _exit(126);
  }
}

// The dedupe that another user runs: a copy in the scratch folder. The
// build folder may lie inside a folder that user cannot enter (a clone in
// root's home folder, mode 0700), and the user must be able to reach the
// program, and to read it when an emulator or a memory checker loads it.
// The scratch folder is its owner's alone; 0711 lets the user through to
// the copy and to a work folder inside it, still without listing it.
// Empty, with the reason in `*why`, when that fails.
fs::path dedupe_for_another_user(const fs::path& scratch, std::string* why) {
  const fs::path copy = scratch / "dedupe";
  std::error_code error;
  fs::copy_file(DEDUPE_BINARY, copy, fs::copy_options::skip_existing, error);
  if (!error) {
    fs::permissions(copy,
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                        fs::perms::others_read | fs::perms::others_exec,
                    error);
  }
  if (error) {
    *why = "cannot copy " + std::string(DEDUPE_BINARY) + " to " + copy.string() + ": " +
           error.message();
    return {};
  }
  if (chmod(scratch.c_str(), 0711) != 0) {
    *why = "cannot open " + scratch.string() + " to another user: " + std::strerror(errno);
    return {};
  }
  return copy;
}

// In the child: set up the descriptors and limits, then become the program.
// `argv` is made before the fork, with any copy of dedupe it names: the
// child of a process with threads may only make the calls that are safe in
// a signal handler, and allocating memory is not one of them.
[[noreturn]] void exec_child(const fs::path& folder, const fs::path& out_path,
                             const fs::path& err_path, int closed_pipe, const Launch& launch,
                             char* const* argv, char* const* envp) {
  signal(SIGPIPE, SIG_DFL);
  if (launch.folder_handle >= 0 ? fchdir(launch.folder_handle) != 0
                                : chdir(folder.c_str()) != 0) {
    _exit(126);
  }
  const int out = closed_pipe >= 0 ? closed_pipe : open_output(out_path, launch.stdout_mode);
  const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (out < 0 || err < 0) _exit(126);
  dup2(out, STDOUT_FILENO);
  dup2(err, STDERR_FILENO);
  if (launch.stdin_and_stdout_closed) {
    close(STDIN_FILENO);
    close(STDOUT_FILENO);
  }
  limit(RLIMIT_AS, launch.address_space_limit);
  limit(RLIMIT_FSIZE, launch.file_size_limit);
  limit(RLIMIT_STACK, launch.stack_limit);
  if (launch.credentials) become(*launch.credentials);
  execvpe(argv[0], argv, envp);
  _exit(127);
}

}  // namespace

Outcome run_process(const fs::path& folder, const fs::path& scratch, const Launch& launch) {
  std::vector<std::string> words;
  if (launch.wrappable) words = wrapper_command();
  words.push_back(launch.program);
  words.insert(words.end(), launch.arguments.begin(), launch.arguments.end());
  if (launch.credentials) {
    std::string why;
    const fs::path copy = dedupe_for_another_user(scratch, &why);
    if (copy.empty()) {
      ADD_FAILURE() << why;
      return {};
    }
    // The program itself, or the argument that names it to a tracer.
    std::replace(words.begin(), words.end(), std::string(DEDUPE_BINARY), copy.string());
  }
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  std::vector<std::string> current;
  for (char** variable = environ; *variable != nullptr; ++variable) current.emplace_back(*variable);
  std::vector<std::string> variables = launch_environment(current, launch);
  std::vector<char*> envp;
  for (auto& variable : variables) envp.push_back(variable.data());
  envp.push_back(nullptr);

  const fs::path out_path = launch.stdout_path.value_or(scratch / "stdout");
  const fs::path err_path = scratch / "stderr";
  int pipe_fds[2] = {-1, -1};
  // The reading end is closed before the child starts, so that its first
  // write already finds no reader.
  if (launch.stdout_to_closed_pipe) {
    if (pipe(pipe_fds) != 0) return {};
    close(pipe_fds[0]);
  }
  const pid_t pid = fork();
  if (pid == 0) exec_child(folder, out_path, err_path, pipe_fds[1], launch, argv.data(),
                             envp.data());
  if (launch.stdout_to_closed_pipe) close(pipe_fds[1]);
  if (launch.while_running) launch.while_running();
  int status = 0;
  waitpid(pid, &status, 0);
  Outcome outcome;
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  if (!launch.stdout_path && !launch.stdout_to_closed_pipe) outcome.out = slurp(out_path);
  outcome.err = slurp(err_path);
  return outcome;
}
