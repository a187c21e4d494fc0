#ifndef DEDUPE_IN_PLACE_INPUT_LEASE_H_
#define DEDUPE_IN_PLACE_INPUT_LEASE_H_

// Proof that no other program can write the input of a run that sorts it
// onto itself, from before its first byte is read until its place is
// settled. Reading the bytes again proves what the file held when they were
// read; a program that still holds the file open for writing, or mapped
// writable, can change it after that, and whatever it writes once the old
// file is gone would be lost. One implementation per platform
// (input_lease_posix.cc, input_lease_win32.cc), chosen by the build.
//
// On Linux the run holds a read lease on its read-only handle: the system
// grants one only while nobody has the file open for writing, and tells the
// run when somebody opens it for writing or cuts it. The run then lets go at
// once, so that the other program waits no longer, and the file counts as
// changed, whatever its bytes show. On Windows the input is opened without
// sharing writes, which does the same, and this is a no-op.

#include "platform/platform.h"

class InputLease {
 public:
  enum class Outcome {
    kHeld,
    // Another program has the file open for writing or mapped writable
    // (another run's new file among them): nothing may be started.
    kWriterPresent,
    // That writer is another run, whose result is in the place.
    kInUseByAnotherRun,
    // The file system or the system grants no lease here (the user does not
    // own the file, leases are switched off, a network or user-space file
    // system): the proof by the bytes stands alone.
    kNone,
  };

  InputLease() = default;
  ~InputLease();
  InputLease(const InputLease&) = delete;
  InputLease& operator=(const InputLease&) = delete;

  // Takes the lease on `input`, a handle open for reading only; again on a
  // second handle of the same file opened by another name, which a file
  // system that keeps a client copy per name (FUSE) sees as another file.
  // One such object at a time in a process.
  Outcome take(FileHandle input);

  // Whether another program opened the file for writing, or cut it, since
  // `take`, through any handle leased: asked of the system itself, not only
  // of the signal, so that a break the handler has not seen yet counts too.
  // False when no lease was taken.
  bool broken() const;

  // The place is settled: nothing more to guard.
  void release();

 private:
  FileHandle handles_[2] = {kNoFile, kNoFile};
  int count_ = 0;
};

#endif  // DEDUPE_IN_PLACE_INPUT_LEASE_H_
