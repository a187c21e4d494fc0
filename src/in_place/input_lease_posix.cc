// Linux: a read lease (fcntl F_SETLEASE) on the run's read-only handle of
// the input. Elsewhere, or where the file system keeps none, the run does
// without one.
#include "in_place/input_lease.h"

#include <fcntl.h>
#include <signal.h>

#include <cerrno>

#include "platform/platform_posix.h"

#if defined(F_SETLEASE) && defined(F_SETSIG)

namespace {

// The lease's signal: one whose default action ignores it, so that the
// notice can never end the run (the system's default, SIGIO, would), and
// that no signal the run holds back during the exchange delays. A stray
// one is harmless: the handler asks the system whether the lease broke.
constexpr int kLeaseSignal = SIGURG;

// The run's handles of the file that hold a lease: the input's, and where
// the file system keeps one client copy per name (FUSE), the output's.
constexpr int kMaxLeases = 2;
volatile sig_atomic_t leased_descriptors[kMaxLeases] = {-1, -1};
volatile sig_atomic_t lease_broken = 0;
struct sigaction before;

// Lets go at once: the other program's open waits until the lease is gone,
// and its write is its own. During a break the system reports the lease
// as what it is about to become.
void on_lease_signal(int, siginfo_t*, void*) {
  const int saved = errno;
  for (int i = 0; i < kMaxLeases; ++i) {
    const int fd = leased_descriptors[i];
    if (fd >= 0 && ::fcntl(fd, F_GETLEASE) != F_RDLCK) lease_broken = 1;
  }
  if (lease_broken != 0) {
    for (int i = 0; i < kMaxLeases; ++i) {
      if (leased_descriptors[i] >= 0) ::fcntl(leased_descriptors[i], F_SETLEASE, F_UNLCK);
    }
  }
  errno = saved;
}


}  // namespace

InputLease::~InputLease() { release(); }

InputLease::Outcome InputLease::take(FileHandle input) {
  if (count_ == kMaxLeases) return Outcome::kNone;
  const int fd = descriptor(input);
  if (count_ == 0) {
    struct sigaction handler = {};
    handler.sa_sigaction = on_lease_signal;
    handler.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&handler.sa_mask);
    if (::sigaction(kLeaseSignal, &handler, &before) != 0) return Outcome::kNone;
    lease_broken = 0;
  }
  leased_descriptors[count_] = fd;
  if (::fcntl(fd, F_SETSIG, kLeaseSignal) == 0 && ::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
    handles_[count_++] = input;
    return Outcome::kHeld;
  }
  const int why = errno;
  leased_descriptors[count_] = -1;
  ::fcntl(fd, F_SETSIG, 0);
  if (count_ == 0) ::sigaction(kLeaseSignal, &before, nullptr);
  // EAGAIN is the system's word for a file open for writing somewhere. Any
  // other refusal (not the owner, leases off, no leases on this file
  // system) leaves the proof to the bytes.
  if (why != EAGAIN) return Outcome::kNone;
  // A run's claim on it means that run's result, which it still has open
  // for writing, is in the place.
  bool claimed = false;
  return claimed_by_another_run(fd, &claimed) && claimed ? Outcome::kInUseByAnotherRun
                                                          : Outcome::kWriterPresent;
}

bool InputLease::broken() const {
  if (lease_broken != 0) return true;
  for (int i = 0; i < count_; ++i) {
    if (::fcntl(descriptor(handles_[i]), F_GETLEASE) != F_RDLCK) return true;
  }
  return false;
}

void InputLease::release() {
  if (count_ == 0) return;
  // The handler is gone before the leases: a break now needs no answer.
  for (int i = 0; i < kMaxLeases; ++i) leased_descriptors[i] = -1;
  for (int i = 0; i < count_; ++i) {
    ::fcntl(descriptor(handles_[i]), F_SETLEASE, F_UNLCK);
    ::fcntl(descriptor(handles_[i]), F_SETSIG, 0);
  }
  ::sigaction(kLeaseSignal, &before, nullptr);
  count_ = 0;
}

#else

InputLease::~InputLease() = default;
InputLease::Outcome InputLease::take(FileHandle) { return Outcome::kNone; }
bool InputLease::broken() const { return false; }
void InputLease::release() {}

#endif
