#ifndef DEDUPE_TESTS_OTHER_PROGRAM_H_
#define DEDUPE_TESTS_OTHER_PROGRAM_H_

// Another program at work on the file an in-place run replaces: what it
// does while the run is held (an editor's save, a write, a change of mode,
// a link, ...), in a process of its own, and how its work shows afterwards,
// so that a test can tell whether the run kept it.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "syscall_stepper.h"

struct OtherAction {
  const char* name;
  // Files of its own it makes before the run, or keeps after it, beside
  // the run's three.
  std::vector<std::string> own_files;
  // Before the run, in the folder; may be null.
  void (*prepare)(const std::filesystem::path& folder);
  // In the other process, at the moment the run is held at, on `place`
  // (the name the run's result is to take); and once the run has ended,
  // when the action goes on after it (null when it does not). False when
  // a step fails.
  bool (*at_stop)(const std::filesystem::path& place);
  bool (*after_run)(const std::filesystem::path& place);
  // Whether its work stands on `file` (the place, or a file the run left
  // and named), made on a file that held `bytes` then.
  bool (*stands_on)(const std::filesystem::path& file, const std::string& bytes);
  // A change of metadata made before the run copied the old file's: the
  // result carries it, and the run may complete.
  bool carried_onto_the_result = false;
};

// The table: every way another program reaches the file by its name.
const std::vector<OtherAction>& other_actions();

// Whether `folder`'s file system keeps `user.*` extended attributes.
bool keeps_user_attributes(const std::filesystem::path& folder);

// The other program, running as a child process: it acts at once, and
// finishes what goes on after the run when told that the run has ended.
class OtherProgram {
 public:
  OtherProgram(const OtherAction& action, const std::filesystem::path& place);
  // Kills it if it is still there.
  ~OtherProgram();
  OtherProgram(const OtherProgram&) = delete;
  OtherProgram& operator=(const OtherProgram&) = delete;

  // Waits until it has acted, or until it waits on `run`: an open for
  // writing that the run's lease on the file holds up sends the run a
  // signal. False when neither happened within ten seconds.
  bool acted_or_waits_on(const SyscallStepper& run);
  // After the run: tells it so, and waits for it; an empty string when
  // every step succeeded, else what failed.
  std::string finish();

 private:
  pid_t pid_ = -1;
  int acted_ = -1;  // reads one byte once it acted
  int ended_ = -1;  // closed when the run has ended
};

#endif  // DEDUPE_TESTS_OTHER_PROGRAM_H_
