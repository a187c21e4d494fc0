// The stepper: dedupe started under ptrace and held at each system call's
// entry and exit (PTRACE_SYSCALL stops).
#include "syscall_stepper.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The kernel's struct ptrace_syscall_info: <linux/ptrace.h>, which declares
// it, cannot be included beside <sys/ptrace.h>.
struct SyscallEntry {
  std::uint64_t nr;
  std::uint64_t args[6];
};
struct SyscallExit {
  std::int64_t rval;
  std::uint8_t is_error;
};
// Field order and widths must match the kernel's layout byte for byte, since
// PTRACE_GET_SYSCALL_INFO copies into it raw; `pad` keeps `arch` at offset 4, and the union holds
// whichever part `op` selects.
struct KernelSyscallInfo {
  std::uint8_t op;
  std::uint8_t pad[3];
  std::uint32_t arch;
  std::uint64_t instruction_pointer;
  std::uint64_t stack_pointer;
  union {
    SyscallEntry entry;
    SyscallExit exit;
    std::uint64_t seccomp[8];
  };
};
// Values of `op` for a stop at a call's entry and at its exit; any other value fills neither union
// member that step reads.
constexpr std::uint8_t kEntry = 1;
constexpr std::uint8_t kExit = 2;

// The calls a run makes, by name; the numbers differ between processors.
#define DEDUPE_CALL(name) {SYS_##name, #name},
// Built once, on first use; a call whose SYS_ macro this processor lacks has no entry, so
// system_call_name falls back to "call N" for its number.
const std::map<long, std::string>& call_names() {
  static const std::map<long, std::string> names = {
#ifdef SYS_read
      DEDUPE_CALL(read)
#endif
#ifdef SYS_write
      DEDUPE_CALL(write)
#endif
#ifdef SYS_pread64
      DEDUPE_CALL(pread64)
#endif
#ifdef SYS_close
      DEDUPE_CALL(close)
#endif
#ifdef SYS_openat
      DEDUPE_CALL(openat)
#endif
#ifdef SYS_open
      DEDUPE_CALL(open)
#endif
#ifdef SYS_newfstatat
      DEDUPE_CALL(newfstatat)
#endif
#ifdef SYS_fstatat64
      DEDUPE_CALL(fstatat64)
#endif
#ifdef SYS_fstat
      DEDUPE_CALL(fstat)
#endif
#ifdef SYS_fstat64
      DEDUPE_CALL(fstat64)
#endif
#ifdef SYS_statx
      DEDUPE_CALL(statx)
#endif
#ifdef SYS_lseek
      DEDUPE_CALL(lseek)
#endif
#ifdef SYS__llseek
      DEDUPE_CALL(_llseek)
#endif
#ifdef SYS_fcntl
      DEDUPE_CALL(fcntl)
#endif
#ifdef SYS_fcntl64
      DEDUPE_CALL(fcntl64)
#endif
#ifdef SYS_ioctl
      DEDUPE_CALL(ioctl)
#endif
#ifdef SYS_fsync
      DEDUPE_CALL(fsync)
#endif
#ifdef SYS_fdatasync
      DEDUPE_CALL(fdatasync)
#endif
#ifdef SYS_syncfs
      DEDUPE_CALL(syncfs)
#endif
#ifdef SYS_ftruncate
      DEDUPE_CALL(ftruncate)
#endif
#ifdef SYS_fchmod
      DEDUPE_CALL(fchmod)
#endif
#ifdef SYS_fchown
      DEDUPE_CALL(fchown)
#endif
#ifdef SYS_flistxattr
      DEDUPE_CALL(flistxattr)
#endif
#ifdef SYS_fgetxattr
      DEDUPE_CALL(fgetxattr)
#endif
#ifdef SYS_fsetxattr
      DEDUPE_CALL(fsetxattr)
#endif
#ifdef SYS_fremovexattr
      DEDUPE_CALL(fremovexattr)
#endif
#ifdef SYS_linkat
      DEDUPE_CALL(linkat)
#endif
#ifdef SYS_unlinkat
      DEDUPE_CALL(unlinkat)
#endif
#ifdef SYS_renameat
      DEDUPE_CALL(renameat)
#endif
#ifdef SYS_renameat2
      DEDUPE_CALL(renameat2)
#endif
#ifdef SYS_readlinkat
      DEDUPE_CALL(readlinkat)
#endif
#ifdef SYS_getrandom
      DEDUPE_CALL(getrandom)
#endif
#ifdef SYS_capget
      DEDUPE_CALL(capget)
#endif
#ifdef SYS_mmap
      DEDUPE_CALL(mmap)
#endif
#ifdef SYS_mmap2
      DEDUPE_CALL(mmap2)
#endif
#ifdef SYS_munmap
      DEDUPE_CALL(munmap)
#endif
#ifdef SYS_mremap
      DEDUPE_CALL(mremap)
#endif
#ifdef SYS_madvise
      DEDUPE_CALL(madvise)
#endif
#ifdef SYS_brk
      DEDUPE_CALL(brk)
#endif
#ifdef SYS_rt_sigaction
      DEDUPE_CALL(rt_sigaction)
#endif
#ifdef SYS_rt_sigprocmask
      DEDUPE_CALL(rt_sigprocmask)
#endif
#ifdef SYS_rt_sigreturn
      DEDUPE_CALL(rt_sigreturn)
#endif
#ifdef SYS_getpid
      DEDUPE_CALL(getpid)
#endif
#ifdef SYS_gettid
      DEDUPE_CALL(gettid)
#endif
#ifdef SYS_tgkill
      DEDUPE_CALL(tgkill)
#endif
#ifdef SYS_flock
      DEDUPE_CALL(flock)
#endif
#ifdef SYS_futex
      DEDUPE_CALL(futex)
#endif
#ifdef SYS_exit_group
      DEDUPE_CALL(exit_group)
#endif
  };
  return names;
}
#undef DEDUPE_CALL

// In the child: the capture files, the folder, the tracer, then the
// program. `argv` and `envp` are made before the fork.
[[noreturn]] void exec_traced(const fs::path& folder, const fs::path& out, const fs::path& err,
                              char* const* argv, char* const* envp) {
  // O_TRUNC makes each run's captures start empty, so finish reads only this run's output.
  const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // 126 marks a failure before the SIGSTOP, which the constructor sees as a run that did not
  // start; 127 marks a failed execve, which step sees as the run's end.
  if (out_fd < 0 || err_fd < 0 || ::chdir(folder.c_str()) != 0) _exit(126);
  ::dup2(out_fd, STDOUT_FILENO);
  ::dup2(err_fd, STDERR_FILENO);
  // Nothing of the test's own: another thread's files stay its own.
  ::close_range(3, ~0u, 0);
  ::signal(SIGPIPE, SIG_DFL);
  // The parent becomes the tracer; the SIGSTOP raised after this is the stop the constructor waits
  // for.
  if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(126);
  ::raise(SIGSTOP);  // the tracer sets its options here, before exec
  ::execve(argv[0], argv, envp);
  _exit(127);
}

}  // namespace

std::string SystemCall::system_call_name(long number) {
  const auto found = call_names().find(number);
  // A number missing from the table reads "call " and the number, e.g. 999 gives "call 999".
  return found != call_names().end() ? found->second : "call " + std::to_string(number);
}

SyscallStepper::SyscallStepper(const fs::path& folder, const fs::path& scratch,
                               const Launch& launch)
    : scratch_(scratch) {
  std::vector<std::string> words = {launch.program};
  words.insert(words.end(), launch.arguments.begin(), launch.arguments.end());
  std::vector<char*> argv;
  // These pointers lead into `words` and `variables`, which stay unchanged until exec, so they
  // remain valid; everything is built here because the child of a threaded process should not
  // allocate between fork and exec.
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  std::vector<std::string> current;
  for (char** variable = environ; *variable != nullptr; ++variable) current.emplace_back(*variable);
  std::vector<std::string> variables = launch_environment(current, launch);
  std::vector<char*> envp;
  for (std::string& variable : variables) envp.push_back(variable.data());
  envp.push_back(nullptr);

  // Held from the fork until the child has stopped, so no test thread writes a run's files while
  // this child copies descriptors; released when the constructor returns.
  std::unique_lock<std::mutex> forking(fork_lock());
  pid_ = ::fork();
  if (pid_ == 0) exec_traced(folder, scratch / "stdout", scratch / "stderr", argv.data(), envp.data());
  if (pid_ < 0) {
    why_not_ = std::string("fork: ") + std::strerror(errno);
    return;
  }
  int status = 0;
  // The child's first stop is its raise(SIGSTOP); an exit here means it failed before that, and
  // there is nothing left to kill.
  if (::waitpid(pid_, &status, 0) != pid_ || !WIFSTOPPED(status)) {
    ended_ = true;
    why_not_ = "the traced process did not start";
    return;
  }
  // The run dies with the test, should the test end first.
  const long options = PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL;
  // Set while the child is stopped before exec, so its exec reports an exec event instead of a
  // plain SIGTRAP that step would pass on to the run as a signal.
  if (::ptrace(PTRACE_SETOPTIONS, pid_, nullptr, reinterpret_cast<void*>(options)) != 0) {
    why_not_ = std::string("ptrace: ") + std::strerror(errno);
  }
}

SyscallStepper::~SyscallStepper() {
  // pid_ <= 0 means the fork failed; ended_ means the child was already reaped, so there is
  // nothing to kill or wait for.
  if (pid_ <= 0 || ended_) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

bool SyscallStepper::step() {
  int signal_to_pass = 0;
  for (;;) {
    if (ended_) return false;
    // The last stop's signal, if any, is delivered as the run resumes; it is then cleared so that
    // it reaches the run once.
    if (::ptrace(PTRACE_SYSCALL, pid_, nullptr, reinterpret_cast<void*>(static_cast<long>(signal_to_pass))) != 0) {
      ADD_FAILURE() << "ptrace: " << std::strerror(errno);
      return false;
    }
    signal_to_pass = 0;
    if (::waitpid(pid_, &status_, __WALL) != pid_) {
      ADD_FAILURE() << "waitpid: " << std::strerror(errno);
      return false;
    }
    if (WIFEXITED(status_) || WIFSIGNALED(status_)) {
      ended_ = true;
      return false;
    }
    const int signal = WSTOPSIG(status_);
    // TRACESYSGOOD sets bit 0x80 on call stops, which tells them apart from a SIGTRAP sent to the
    // run.
    if (signal == (SIGTRAP | 0x80)) break;
    // The exec event carries no signal; any other stop is a signal for the
    // run, passed on.
    if (signal == SIGTRAP && (status_ >> 16) != 0) continue;
    signal_to_pass = signal;
  }
  KernelSyscallInfo info{};
  // The kernel returns how many bytes its full structure holds; zero or less means no info was
  // given.
  if (::ptrace(PTRACE_GET_SYSCALL_INFO, pid_, reinterpret_cast<void*>(sizeof info), &info) <= 0) {
    ADD_FAILURE() << "PTRACE_GET_SYSCALL_INFO: " << std::strerror(errno);
    return false;
  }
  // Any other `op` leaves `entry` false and number, arguments and result as they were.
  call_.entry = info.op == kEntry;
  if (info.op == kEntry) {
    call_.number = static_cast<long>(info.entry.nr);
    std::copy(std::begin(info.entry.args), std::end(info.entry.args), call_.arguments.begin());
  } else if (info.op == kExit) {
    // The arguments also stay the entry's, so an exit stop can still look at the descriptor the
    // call was given.
    call_.result = info.exit.rval;  // the number stays the entry's
  }
  return true;
}

bool SyscallStepper::step_until(const std::function<bool(const SystemCall&)>& reached) {
  while (step()) {
    if (reached(call_)) return true;
  }
  return false;
}

std::string SyscallStepper::file_of(std::uint64_t fd) const {
  std::error_code error;
  // With the error_code overload a failure gives an empty path, so an fd already closed, or a run
  // that has ended, yields "".
  return fs::read_symlink("/proc/" + std::to_string(pid_) + "/fd/" + std::to_string(fd), error)
      .string();
}

bool SyscallStepper::signal_pending() const {
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  for (std::string line; std::getline(status, line);) {
    // SigPnd holds the thread's own pending signals and ShdPnd those of the whole process; both
    // are masks written as hex digits after the label.
    if (line.rfind("SigPnd:", 0) != 0 && line.rfind("ShdPnd:", 0) != 0) continue;
    // Position 7 is just past the label; any digit other than 0 means a bit is set, e.g.
    // "ShdPnd:\t0000000000004000" gives true and all zeros gives false.
    if (line.find_first_not_of("0\t ", 7) != std::string::npos) return true;
  }
  return false;
}

Outcome SyscallStepper::finish() {
  Outcome outcome;
  if (!ended_) {
    // Held at a call: the run goes on untraced, and a signal that waits for
    // it is delivered as usual.
    // A run killed meanwhile (SIGKILL) can no longer be let go.
    if (::ptrace(PTRACE_DETACH, pid_, nullptr, nullptr) != 0 && errno != ESRCH) {
      ADD_FAILURE() << "ptrace: " << std::strerror(errno);
    }
    ::waitpid(pid_, &status_, 0);
    ended_ = true;
  }
  // A normal end gives its exit code and a signal gives minus its number: a run killed by SIGKILL
  // gives -9.
  outcome.status = WIFEXITED(status_) ? WEXITSTATUS(status_) : -WTERMSIG(status_);
  outcome.out = slurp(scratch_ / "stdout");
  outcome.err = slurp(scratch_ / "stderr");
  return outcome;
}

namespace {

// Only the last component is compared, so infile.euc in any folder matches; an empty file_of
// result has an empty name and never matches.
bool names_input(const SyscallStepper& run, std::uint64_t fd) {
  return fs::path(run.file_of(fd)).filename() == "infile.euc";
}

}  // namespace

bool at_read_of_input(const SyscallStepper& run) {
  const SystemCall& call = run.call();
  // Only SYS_read counts; a pread64 of the input does not stop here.
  return call.entry && call.number == SYS_read && names_input(run, call.arguments[0]);
}

// One mutex for the whole test program, made on first use.
std::mutex& fork_lock() {
  static std::mutex lock;
  return lock;
}

bool step_past_end_of_input(SyscallStepper& run) {
  bool input_read = false;
  return run.step_until([&](const SystemCall& call) {
    // Once the empty read has ended, the next stop at any call's entry is the one asked for.
    if (input_read) return call.entry;
    // Checked at each stop: a read of infile.euc whose exit returned 0 has met the end of input.
    // E.g. reads of 20 bytes then 0: the 20 leaves input_read false, the 0 sets it, and the
    // following entry ends the steps.
    input_read = call.number == SYS_read && !call.entry && call.result == 0 &&
                 names_input(run, call.arguments[0]);
    return false;
  });
}
