#ifndef DEDUPE_IN_PLACE_STOP_SIGNALS_POSIX_H_
#define DEDUPE_IN_PLACE_STOP_SIGNALS_POSIX_H_

// The signals that can end a run while it names its new file and puts it
// in the place: every signal whose default action ends the process (SIGINT
// and SIGTERM as much as SIGUSR1, SIGALRM or a real-time signal), except
// those the process was started to ignore, which cannot end it.

#include <signal.h>

#include <string>

// Holds those signals back while it lives, so that none of the steps it
// spans is left half done by one; a signal that came meanwhile ends the run
// as soon as it is gone.
class StopSignalsHeld {
 public:
  StopSignalsHeld();
  ~StopSignalsHeld();
  StopSignalsHeld(const StopSignalsHeld&) = delete;
  StopSignalsHeld& operator=(const StopSignalsHeld&) = delete;

 private:
  sigset_t before_;
};

// The named new file of a file system without unnamed files, removed when
// one of those signals arrives. The handler does only what is safe in one:
// it unlinks the name prepared beforehand, then lets the signal end the
// process as it would have, so that its exit status still tells which.
namespace on_stop {

// Called with the signals held. Only a signal left to its default action
// is taken over: one the process was started to ignore stays ignored, and
// a program that runs the run in-process keeps its own handlers.
void arm(int folder, const std::string& name);
// The name no longer holds the new file (it took the place, or was
// removed): nothing for a handler to do.
void disarm();

}  // namespace on_stop

#endif  // DEDUPE_IN_PLACE_STOP_SIGNALS_POSIX_H_
