#ifndef DEDUPE_IN_PLACE_REPLACEMENT_FILE_H_
#define DEDUPE_IN_PLACE_REPLACEMENT_FILE_H_

// The system's part of sorting a file onto itself: a new file that takes the
// place of an existing one once it is complete. One implementation per
// platform (replacement_file_posix.cc, replacement_file_win32.cc), chosen by
// the build.
//
// The place (the folder and the name in it) is fixed when the new file is
// created and from then on reached through an open handle of that folder:
// renaming links in between changes nothing, and folders of any depth work.
// Until it takes the place the new file has no name anyone could find, or
// one that goes with it when the process is interrupted; a run that is
// killed leaves nothing behind (the exceptions are written beside each
// platform's code).
//
// Taking the place is three steps, so that the proof that the old file is
// unchanged (replacement.cc) runs between them, once for every platform:
// `take_place` puts the old file out of every other program's reach,
// `keep_place` then makes the replacement final, `give_back` undoes it.

#include <string>

#include "platform/platform.h"

class ReplacementFile {
 public:
  enum class Outcome {
    kDone,
    kChanged,  // the place no longer holds the file expected there
    kFailed,   // a system call failed; see `*error`
  };

  // A file left beside the result for the user to see to, whatever the
  // outcome: the old file, which could not be removed (`error` says why),
  // or another program's, which could not be put back in the place or was
  // saved while the old file went back (`error` 0).
  struct LeftBehind {
    std::string name;  // in the place's folder; empty when none
    SystemError error = 0;
  };

  // Whether the new file can take the place of a file that is open for
  // writing: on Windows the run's own handle of the old file must be closed
  // first.
  static const bool kReplacesOpenFiles;

  ReplacementFile();
  ~ReplacementFile();
  ReplacementFile(const ReplacementFile&) = delete;
  ReplacementFile& operator=(const ReplacementFile&) = delete;

  // Finds the place of the file that `name` leads to (links followed one by
  // one), checks that it is `original`, an open handle of that file, and
  // creates the new file beside it, granting no one any access, and locked
  // for this run (`lock_for_run`). kChanged when `name` no longer leads to
  // `original`.
  Outcome create(const char* name, FileHandle original, SystemError* error);
  // The new file, open for writing; the replacement keeps ownership.
  FileHandle handle() const;

  // Waits until the new file's contents and metadata are on the storage
  // device.
  bool sync(SystemError* error);

  // Puts the old file out of every other program's reach, provided the
  // place still holds `expected` (the same file, its size and times as the
  // run last saw them: a cheap first filter) and that file is `held`, a
  // handle the run has kept open on it since it read it. On POSIX the new
  // file is named and exchanged with the old one, which no name of the
  // place leads to from then on; on Windows the old file is opened so that
  // nobody may write it, and keeps its place until `keep_place`. kChanged
  // leaves the place as it was. After kDone, `held` reads the old file's
  // last contents, and either `keep_place` or `give_back` must follow.
  Outcome take_place(const FileIdentity& expected, FileHandle held, SystemError* error);

  // The old file was proven unchanged: the new file stays in the place (on
  // Windows it is renamed there now), the old file is removed, and the
  // folder's names go to the storage device. Once kDone, the result is on
  // the device under the old file's name.
  Outcome keep_place(SystemError* error);

  // The old file changed, or could not be proven unchanged: it goes back to
  // the place as it is now, and the new file is removed. Only the run's own
  // new file is ever removed: a file another program put in the place
  // meanwhile stays, the newest in the place and any other under
  // `left_behind()`.
  Outcome give_back(SystemError* error);

  const LeftBehind& left_behind() const;

 private:
  struct State;  // per platform
  State* state_;
};

#endif  // DEDUPE_IN_PLACE_REPLACEMENT_FILE_H_
