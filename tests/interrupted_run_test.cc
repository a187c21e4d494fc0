// End-to-end tests of in-place runs stopped by a signal while the result is
// being written: whatever the signal, the input stays whole and the folder
// holds what it held before. The run is held at the new file's first sync,
// and the signal goes to it there.
#include <signal.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include "in_place.h"
#include "syscall_stepper.h"

namespace {

namespace fs = std::filesystem;

struct Interruption {
  const char* name;
  int signal;
};

// Ctrl-C, a shutdown, a closed terminal, Ctrl-\, and every other signal
// whose default action ends a process: a program's own, timers, a CPU
// limit, a power failure, the real-time ones; and the out-of-memory killer,
// which no program can catch.
const Interruption kCatchable[] = {
    {"SIGINT", SIGINT},       {"SIGTERM", SIGTERM},   {"SIGHUP", SIGHUP},
    {"SIGQUIT", SIGQUIT},     {"SIGUSR1", SIGUSR1},   {"SIGUSR2", SIGUSR2},
    {"SIGALRM", SIGALRM},     {"SIGVTALRM", SIGVTALRM}, {"SIGPROF", SIGPROF},
    {"SIGXCPU", SIGXCPU},     {"SIGPWR", SIGPWR},     {"SIGRTMIN", SIGRTMIN},
    {"SIGRTMAX", SIGRTMAX}};
const Interruption kAll[] = {{"SIGINT", SIGINT},   {"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP},
                             {"SIGQUIT", SIGQUIT}, {"SIGKILL", SIGKILL}};

void PrintTo(const Interruption& i, std::ostream* os) { *os << i.name; }

class InterruptedRun : public InPlaceTest, public testing::WithParamInterface<Interruption> {
 protected:
  void SetUp() override {
    InPlaceTest::SetUp();
    // SIGQUIT would leave a core dump in the folder under test.
    const rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    write_input(kInput);
    spit(in_dir("duplicates.euc"), "old\r\n");
    link_outfile_to_input(LinkKind::kSymbolic);
  }

  // Runs dedupe under strace with `options`, held at the new file's first
  // sync, and sends it the signal once it holds open a file of the folder
  // whose name starts with `prefix`.
  Outcome interrupt(std::vector<std::string> options, const std::string& prefix) {
    options.insert(options.end(), {"-e", "inject=fsync:delay_exit=2000000:when=1"});
    Launch launch = under_strace(options);
    launch.while_running = [&] {
      pid_t pid = 0;
      ASSERT_TRUE(wait_until([&] { return (pid = holder_of_file_in(dir_, prefix)) != 0; }))
          << "the run never held its new file";
      kill(pid, GetParam().signal);
    };
    return run(launch);
  }

  // Runs dedupe held (ptrace) where `reached` says, and sends it the signal
  // there: it arrives before the run makes another call.
  Outcome interrupt_at(const std::function<bool(const SystemCall&)>& reached) {
    SyscallStepper run(dir_, root_);
    EXPECT_TRUE(run.started()) << run.why_not();
    EXPECT_TRUE(run.step_until(reached)) << "the run ended first";
    kill(run.pid(), GetParam().signal);
    return run.finish();
  }

  void expect_as_before(const Outcome& outcome, const std::vector<std::string>& before) const {
    EXPECT_EQ(outcome.status, -GetParam().signal) << "ended by the signal\n" << outcome.err;
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(names_in(dir_), before) << "a file was left behind";
    EXPECT_EQ(file("infile.euc"), kInput);
  }
};

class AnySignal : public InterruptedRun {};
class CatchableSignal : public InterruptedRun {};

// The result has no name until it is complete: nothing can be left, even
// by SIGKILL.
TEST_P(AnySignal, LeavesNothingBehind) {
  STEPPER_OR_SKIP();
  const std::vector<std::string> before = names_in(dir_);
  const Outcome outcome = interrupt_at([](const SystemCall& call) {
    return !call.entry && call.name() == "fsync";  // the complete result's, just synced
  });
  expect_as_before(outcome, before);
}

// On a file system that cannot make unnamed files the result is named from
// the start, and removed when a signal that can be caught ends the run.
TEST_P(CatchableSignal, RemovesANamedResult) {
  STRACE_OR_SKIP();
  const fs::path trace = root_ / "trace";
  run(traced_to(trace, {"-e", "trace=openat"}));
  const int unnamed = number_of_call(calls_in(trace, "openat"), "O_TMPFILE");
  ASSERT_GT(unnamed, 0) << "the result was never opened unnamed";
  write_input(kInput);
  spit(in_dir("duplicates.euc"), "old\r\n");
  const std::vector<std::string> before = names_in(dir_);
  const Outcome outcome =
      interrupt({"-e", "trace=fsync,openat", "-e",
                 "inject=openat:error=EOPNOTSUPP:when=" + std::to_string(unnamed)},
                "outfile.euc.");
  expect_as_before(outcome, before);
}

// A signal that comes while the result takes the place is held until the
// place holds it and the old file is gone: the run then ends by that signal,
// with the result complete and nothing beside it.
class SignalAtTheExchange : public InterruptedRun {};

TEST_P(SignalAtTheExchange, WaitsUntilThePlaceIsSettled) {
  STEPPER_OR_SKIP();
  const std::vector<std::string> before = names_in(dir_);
  // Held as the exchange begins: the result is named, the place not yet
  // taken.
  const Outcome outcome = interrupt_at([](const SystemCall& call) {
    return call.entry && call.name() == "renameat2";
  });
  EXPECT_EQ(outcome.status, -GetParam().signal) << outcome.err;
  EXPECT_EQ(names_in(dir_), before) << "a file was left behind";
  EXPECT_EQ(file("infile.euc"), kResult);
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalAtTheExchange, testing::ValuesIn(kCatchable),
                         [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Signals, AnySignal, testing::ValuesIn(kAll),
                         [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Signals, CatchableSignal, testing::ValuesIn(kCatchable),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
