#include "in_place/stop_signals_posix.h"

#include <limits.h>
#include <unistd.h>

#include <cstring>

namespace {

// The signals whose default action ends the process, by name, where the
// system has them; the real-time ones are added by number. SIGKILL and
// SIGSTOP can be neither held nor handled. Faults (SIGSEGV and the like)
// raised by the process's own instructions end it even when held; held,
// they can still only come from another process.
constexpr int kNamed[] = {
    SIGHUP,  SIGINT,  SIGQUIT, SIGILL,  SIGTRAP, SIGABRT, SIGBUS,    SIGFPE,
    SIGUSR1, SIGSEGV, SIGUSR2, SIGPIPE, SIGALRM, SIGTERM, SIGXCPU,   SIGXFSZ,
    SIGVTALRM, SIGPROF, SIGSYS,
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
#ifdef SIGPOLL
    SIGPOLL,
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
#ifdef SIGEMT
    SIGEMT,
#endif
#ifdef SIGLOST
    SIGLOST,
#endif
};

// Every signal that ends the process by default: the named ones and the
// real-time ones, whose default action is to end it too.
template <typename Each>
void for_each_stop_signal(Each each) {
  for (const int signal : kNamed) each(signal);
#if defined(SIGRTMIN) && defined(SIGRTMAX)
  for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) each(signal);
#endif
}

bool ignored(int signal) {
  struct sigaction now;
  return ::sigaction(signal, nullptr, &now) == 0 && (now.sa_flags & SA_SIGINFO) == 0 &&
         now.sa_handler == SIG_IGN;
}

}  // namespace

StopSignalsHeld::StopSignalsHeld() {
  sigset_t held;
  sigemptyset(&held);
  for_each_stop_signal([&](int signal) {
    if (!ignored(signal)) sigaddset(&held, signal);
  });
  ::sigprocmask(SIG_BLOCK, &held, &before_);
}

StopSignalsHeld::~StopSignalsHeld() { ::sigprocmask(SIG_SETMASK, &before_, nullptr); }

namespace on_stop {
namespace {

// Enough for every signal number the system has (_NSIG on Linux is 65).
constexpr int kMaxSignal = 128;

volatile sig_atomic_t armed = 0;
int folder = -1;
char name[NAME_MAX + 1];
struct sigaction before[kMaxSignal];
bool installed[kMaxSignal];

void remove_and_stop(int signal) {
  if (armed) ::unlinkat(folder, name, 0);
  armed = 0;
  struct sigaction plain = {};
  plain.sa_handler = SIG_DFL;
  ::sigaction(signal, &plain, nullptr);
  ::raise(signal);  // delivered, with its own action, when this returns
}

}  // namespace

void arm(int in_folder, const std::string& file_name) {
  folder = in_folder;
  std::memcpy(name, file_name.c_str(), file_name.size() + 1);
  armed = 1;
  for_each_stop_signal([](int signal) {
    if (signal <= 0 || signal >= kMaxSignal) return;
    struct sigaction handler = {};
    handler.sa_handler = remove_and_stop;
    sigemptyset(&handler.sa_mask);
    installed[signal] = ::sigaction(signal, nullptr, &before[signal]) == 0 &&
                        (before[signal].sa_flags & SA_SIGINFO) == 0 &&
                        before[signal].sa_handler == SIG_DFL &&
                        ::sigaction(signal, &handler, nullptr) == 0;
  });
}

void disarm() {
  if (!armed) return;
  armed = 0;
  for (int signal = 1; signal < kMaxSignal; ++signal) {
    if (installed[signal]) ::sigaction(signal, &before[signal], nullptr);
    installed[signal] = false;
  }
}

}  // namespace on_stop
