#ifndef DEDUPE_TEXT_FILES_REPLACEMENT_FILE_H_
#define DEDUPE_TEXT_FILES_REPLACEMENT_FILE_H_

// The system's part of sorting a file onto itself: a new file that takes the
// place of an existing one once it is complete. One implementation per
// platform (replacement_posix.cc, replacement_win32.cc), chosen by the build.
//
// The place (the folder and the name in it) is fixed when the new file is
// created and from then on reached through an open handle of that folder:
// renaming links in between changes nothing, and folders of any depth work.
// Until it takes the place the new file has no name anyone could find, or
// one that goes with it when the process is interrupted; a run that is
// killed leaves nothing behind (the exceptions are written beside each
// platform's code).

#include <string>

#include "platform/platform.h"

class ReplacementFile {
 public:
  enum class Outcome {
    kDone,
    kChanged,  // the place no longer holds the file expected there
    // A file lies under `left_behind()` for the user to see to: the old file,
    // which could not be removed, or another program's, which could not be
    // put back in the place. See `*error` for why.
    kLeftBehind,
    kFailed,  // a system call failed; see `*error`
  };

  // Whether the new file can take the place of a file that is open: on
  // Windows the old file must be closed first.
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

  // Gives the new file everything `original` is besides its contents: owner
  // and group, permission bits, access-control lists, extended attributes
  // and file flags (on Windows the security descriptor and the attributes).
  // False when any of it cannot be kept: the new file must not grant anyone
  // an access the old one did not. What describes or vouches for the old
  // bytes alone is not copied.
  bool keep_metadata(FileHandle original, SystemError* error);

  // Puts the new file in the place, provided the file there is still
  // `expected`, unchanged (`is_same_version`); kChanged leaves that file as
  // it was. The check and the replacement are one step where the system
  // allows it. Once kDone, the new name is on the storage device.
  Outcome put_in_place(const FileIdentity& expected, SystemError* error);

  // After kLeftBehind: the file's name in the place's folder.
  const std::string& left_behind() const;

 private:
  struct State;  // per platform
  State* state_;
};

#endif  // DEDUPE_TEXT_FILES_REPLACEMENT_FILE_H_
