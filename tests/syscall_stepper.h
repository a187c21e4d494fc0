#ifndef DEDUPE_TESTS_SYSCALL_STEPPER_H_
#define DEDUPE_TESTS_SYSCALL_STEPPER_H_

// A dedupe run held at its system calls, one at a time (Linux, ptrace), so
// that a test can act at an exact moment of the run rather than after a
// guessed delay. At the entry of a call the call has not begun: what the
// test does then happens before it, and no lock of the kernel is held.

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

#include "dedupe_process.h"

// The call a run is held at.
struct SystemCall {
  bool entry = false;  // at its entry, with `arguments`; else at its exit, with `result`
  long number = -1;
  std::array<std::uint64_t, 6> arguments{};
  std::int64_t result = 0;  // a failed call's is minus its error number
  std::string name() const { return system_call_name(number); }

  static std::string system_call_name(long number);
};

class SyscallStepper {
 public:
  // Starts dedupe as `launch` says (its program, arguments, environment) in
  // `folder`, its standard output and error captured in `scratch`, and
  // holds it before its first instruction. Launch's other fields are not
  // used: a traced run gets no wrapper, limits or other user.
  SyscallStepper(const std::filesystem::path& folder, const std::filesystem::path& scratch,
                 const Launch& launch = {});
  // A run still held is killed.
  ~SyscallStepper();
  SyscallStepper(const SyscallStepper&) = delete;
  SyscallStepper& operator=(const SyscallStepper&) = delete;

  // Whether the run was started and can be traced; `why_not` says why not.
  bool started() const { return pid_ > 0 && why_not_.empty(); }
  const std::string& why_not() const { return why_not_; }

  // Lets the run go on to its next stop, at the entry or the exit of a
  // call; false when it ended instead. A signal the run receives meanwhile
  // is passed on to it, so that its handlers see it as they would untraced.
  bool step();
  // Steps until the run is held at a call for which `reached` holds; false
  // when it ended first.
  bool step_until(const std::function<bool(const SystemCall&)>& reached);
  // Steps to the entry of the next call; false when the run ended first.
  bool next_entry() {
    return step_until([](const SystemCall& call) { return call.entry; });
  }
  const SystemCall& call() const { return call_; }

  // The file the run's descriptor `fd` leads to now, as /proc shows it.
  std::string file_of(std::uint64_t fd) const;
  // Whether a signal waits to be delivered to the run: another process
  // that breaks the run's lease on a file sends it one.
  bool signal_pending() const;
  pid_t pid() const { return pid_; }

  // Lets the run go on untraced and waits for its end.
  Outcome finish();

 private:
  pid_t pid_ = -1;
  bool ended_ = false;
  int status_ = 0;
  std::string why_not_;
  std::filesystem::path scratch_;
  SystemCall call_;
};

// Whether `run` is held at the entry of a read of a file named infile.euc.
bool at_read_of_input(const SyscallStepper& run);
// Whether the call is a sync of a file (fsync) that has just ended: the
// file's bytes are on the disk.
inline bool after_sync(const SystemCall& call) { return !call.entry && call.name() == "fsync"; }

// Holds `run` just after it has read all of its input: the read of a file
// named infile.euc that returned 0 has ended, and the run is held at the
// entry of the call after it. False when the run ended first.
bool step_past_end_of_input(SyscallStepper& run);

// Held by every fork of the stepper's tests, and by a test thread while it
// writes a run's files: a child forked meanwhile would hold a copy of the
// writer's descriptor, and a run sorting that file onto itself would find
// it open for writing by another program.
std::mutex& fork_lock();

// For a test that holds a run with ptrace: skipped loudly under an
// emulator, which would be traced instead of dedupe.
#define STEPPER_OR_SKIP() SKIP_UNDER_EMULATOR("a tracer would follow it instead of dedupe")

#endif  // DEDUPE_TESTS_SYSCALL_STEPPER_H_
