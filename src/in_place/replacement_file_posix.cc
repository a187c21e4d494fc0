// The replacement on Linux and other POSIX systems.
//
// The new file is created without a name (O_TMPFILE) in the place's folder,
// and is named only once it is complete, synced and given its metadata, just
// before it is exchanged with the old file: a run killed before that, by any
// signal, leaves nothing. Where the file system cannot create such a file,
// it gets a name at once, "outfile.euc.XXXXXX.unfinished", which a handler
// removes when a signal that ends the process arrives (stop_signals_posix.h),
// and which only a SIGKILL or a power cut can leave behind.
//
// From the naming to the end of `keep_place` or `give_back` those signals
// are held. What a SIGKILL can still leave there: the complete result under
// "outfile.euc.XXXXXX" before the exchange, or the old file under that name
// after it, while it is read again for the proof. Either is a whole file;
// the place holds a whole file throughout. A name of that pattern never
// holds anything but a whole file.
//
// Where the file system cannot exchange two names (FUSE, NFS and the like)
// the two files are swapped by renames (swap_by_rename_posix.h): the old
// file goes aside under that pattern, the result into the place, and the
// old file is proven after that, through the run's handle, so that a save
// made to it until the result took the place is in what the proof reads.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "in_place/place_posix.h"
#include "in_place/replacement_file.h"
#include "in_place/stop_signals_posix.h"
#include "in_place/swap_by_rename_posix.h"
#include "in_place/unnamed_file_posix.h"
#include "platform/platform_posix.h"

const bool ReplacementFile::kReplacesOpenFiles = true;

namespace {

// Swaps two names in `folder` in one step. False with EINVAL or ENOSYS
// where the file system or the system cannot.
bool exchange(int folder, const std::string& a, const std::string& b) {
#ifdef RENAME_EXCHANGE
  return ::renameat2(folder, a.c_str(), folder, b.c_str(), RENAME_EXCHANGE) == 0;
#else
  errno = ENOSYS;
  return false;
#endif
}

bool cannot_exchange(int error) {
  return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP;
}

// What marks a new file that is not yet complete: no whole file is ever
// named so.
constexpr char kUnfinished[] = ".unfinished";

}  // namespace

struct ReplacementFile::State {
  int folder = -1;                        // holds the place
  bool folder_open_for_reading = false;   // can be synced itself
  std::string name;                       // the file to replace, in `folder`
  std::string given;                      // the last part of the name the run gave
  int file = -1;                          // the new file
  FileIdentity new_file;                  // its identity, read while it is open
  FileIdentity old_file;                  // the file read, as the run holds it
  bool unnamed = false;                   // no name yet, or never one
  // What lies under `spare` in `folder`: the run removes its own new file
  // only, and never what it could not put back.
  enum class Spare { kNothing, kNewFile, kOldFile } spare_holds = Spare::kNothing;
  std::string spare;
  // No exchange on this file system: the files were swapped by renames
  // (swap_by_rename_posix.h), and go back the same way.
  bool renames = false;
  LeftBehind left;
  // From the naming to the end: see the top of this file.
  std::unique_ptr<StopSignalsHeld> signals_held;

  // Whether the entry `entry` is the file `identity` tells, compared while
  // that file is held open.
  bool holds(const std::string& entry, const FileIdentity& identity) const {
    FileIdentity there;
    SystemError ignored = 0;
    return identity_of_entry(folder, entry, &there, &ignored) && there.is_same_file(identity);
  }
  // A new file that did not take the place goes at once, and only if the
  // spare name still holds it.
  void drop_new_file() {
    if (spare_holds != Spare::kNewFile) return;
    if (holds(spare, new_file)) {
      ::unlinkat(folder, spare.c_str(), 0);
    } else {
      left = {spare, 0};
    }
    spare_holds = Spare::kNothing;
  }
  // Waits until the folder's names are on the storage device: the whole
  // file system's, where the folder cannot be read.
  bool sync_folder(SystemError* error) const {
    if (folder_open_for_reading) return ::fsync(folder) == 0 || failed(error, false);
    return ::syncfs(file) == 0 || failed(error, false);
  }
  bool name_new_file(SystemError* error);
  Outcome put_old_file_back(SystemError* error);
  void end() {
    drop_new_file();
    on_stop::disarm();
    signals_held.reset();
  }
};

ReplacementFile::ReplacementFile() : state_(new State) {}

ReplacementFile::~ReplacementFile() {
  State& s = *state_;
  {
    StopSignalsHeld held;
    s.drop_new_file();
    on_stop::disarm();
  }
  s.signals_held.reset();
  if (s.file >= 0) ::close(s.file);
  if (s.folder >= 0) ::close(s.folder);
  delete state_;
}

FileHandle ReplacementFile::handle() const { return state_->file; }

const ReplacementFile::LeftBehind& ReplacementFile::left_behind() const {
  return state_->left;
}

ReplacementFile::Outcome ReplacementFile::create(const char* name, FileHandle original,
                                                 SystemError* error) {
  State& s = *state_;
  if (!locate(name, &s.folder, &s.name, error)) return Outcome::kFailed;
  const char* slash = std::strrchr(name, '/');
  s.given = slash ? slash + 1 : name;
  FileIdentity there;
  FileIdentity opened;
  if (!identity_of_entry(s.folder, s.name, &there, error)) {
    return *error == ENOENT ? Outcome::kChanged : Outcome::kFailed;
  }
  if (!identity_of_file(original, &opened, error)) return Outcome::kFailed;
  if (!there.is_same_file(opened)) return Outcome::kChanged;
  // Read access lets the folder be synced once the names changed; a folder
  // the user may only write and pass through is synced with its file system.
  const int readable = open_retrying(s.folder, ".", O_RDONLY | O_DIRECTORY);
  if (readable >= 0) {
    ::close(s.folder);
    s.folder = readable;
    s.folder_open_for_reading = true;
  }

  s.file = static_cast<int>(create_unnamed(s.folder, error));
  if (s.file < 0 && *error != 0) return Outcome::kFailed;
  s.unnamed = s.file >= 0;
  for (int attempt = 0; !s.unnamed && attempt < 100; ++attempt) {
    std::string candidate;
    if (!random_name(s.given, &candidate, error)) return Outcome::kFailed;
    candidate += kUnfinished;
    StopSignalsHeld held;  // a signal between creating and arming would leave it
    // Mode 0, as the unnamed file: it grants no one anything yet.
    const int fd = open_retrying(s.folder, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0);
    if (fd >= 0) {
      s.file = fd;
      s.spare = std::move(candidate);
      s.spare_holds = State::Spare::kNewFile;
      on_stop::arm(s.folder, s.spare);
      break;
    }
    if (errno != EEXIST) return failed(error, Outcome::kFailed);
  }
  if (s.file < 0) return failed(error, Outcome::kFailed, EEXIST);
  if (!identity_of_file(s.file, &s.new_file, error)) return Outcome::kFailed;
  // The run's lock from the start: once the file is in the place, a second
  // run that opens it finds it taken.
  if (lock_for_run(s.file, error) == RunLock::kFailed) return Outcome::kFailed;
  return Outcome::kDone;
}

bool ReplacementFile::sync(SystemError* error) { return sync_file(state_->file, error); }

// The complete new file gets its name "outfile.euc.XXXXXX": from no name
// at all, or from the name that marked it unfinished.
bool ReplacementFile::State::name_new_file(SystemError* error) {
  const bool unfinished = !unnamed;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string whole;
    if (!random_name(given, &whole, error)) return false;
    const bool named = unnamed ? name_unnamed(file, folder, whole)
                               : put_in_free_place(folder, spare, whole);
    if (named) {
      if (unfinished) on_stop::disarm();  // the signals are held from here on
      unnamed = false;
      spare = std::move(whole);
      spare_holds = Spare::kNewFile;
      return true;
    }
    if (errno != EEXIST) return failed(error, false);
  }
  return failed(error, false, EEXIST);
}

ReplacementFile::Outcome ReplacementFile::take_place(const FileIdentity& expected,
                                                     FileHandle held, SystemError* error) {
  State& s = *state_;
  s.signals_held = std::make_unique<StopSignalsHeld>();
  FileIdentity& read = s.old_file;
  if (!identity_of_file(held, &read, error) || !s.name_new_file(error)) {
    s.end();
    return Outcome::kFailed;
  }
  // The cheap filter first: a file that is not the one read, or whose size
  // or times moved, has changed. The same size and times prove nothing yet.
  FileIdentity there;
  if (!identity_of_entry(s.folder, s.name, &there, error)) {
    s.end();
    return *error == ENOENT ? Outcome::kChanged : Outcome::kFailed;
  }
  if (!there.is_same_version(expected) || !there.is_same_file(read)) {
    s.end();
    return Outcome::kChanged;
  }
  if (exchange(s.folder, s.spare, s.name)) {
    on_stop::disarm();
    s.spare_holds = State::Spare::kOldFile;
    // What came out of the place must be the file the run holds: another
    // program may have put its own there since the check. Unknown is not
    // the same: it goes back too, and the reason is the check's.
    FileIdentity out;
    const bool known = identity_of_entry(s.folder, s.spare, &out, error);
    if (known && out.is_same_file(read)) return Outcome::kDone;
    SystemError ignored = 0;
    s.put_old_file_back(&ignored);
    s.end();
    return known ? Outcome::kChanged : Outcome::kFailed;
  }
  // No place to exchange with (it is gone since) is a place that changed.
  if (errno == ENOENT) {
    s.end();
    return Outcome::kChanged;
  }
  if (!cannot_exchange(errno)) {
    *error = errno;
    s.end();
    return Outcome::kFailed;
  }
  // A file system without the exchange: the old file goes aside and the
  // new one into the place by renames, and the old one is proven after that.
  Swap swap;
  const Outcome swapped = swap_by_rename(s.folder, s.name, s.spare, read, s.given, &swap, error);
  if (swapped == Outcome::kDone) {
    on_stop::disarm();
    s.renames = true;
    s.spare = swap.aside;
    s.spare_holds = State::Spare::kOldFile;
    return Outcome::kDone;
  }
  // Aside: the old file, where another program saved a file in the place
  // meanwhile, or that program's file, which could not go back.
  if (!swap.aside.empty()) s.left = {swap.aside, swapped == Outcome::kFailed ? *error : 0};
  s.end();
  return swapped;
}

ReplacementFile::Outcome ReplacementFile::keep_place(SystemError* error) {
  State& s = *state_;
  if (!s.holds(s.spare, s.old_file)) {
    s.left = {s.spare, 0};  // not the old file: another program's
  } else if (::unlinkat(s.folder, s.spare.c_str(), 0) != 0) {
    s.left = {s.spare, errno};  // the old file: the user's to see to
  }
  s.spare_holds = State::Spare::kNothing;
  on_stop::disarm();
  const bool synced = s.sync_folder(error);
  s.end();
  return synced ? Outcome::kDone : Outcome::kFailed;
}

ReplacementFile::Outcome ReplacementFile::give_back(SystemError* error) {
  State& s = *state_;
  const Outcome outcome = s.put_old_file_back(error);
  s.end();
  return outcome;
}

// Puts back what came out of the place, unless another program saved a
// file there since, which is newer and stays. A few tries: a busy folder
// may let go.
ReplacementFile::Outcome ReplacementFile::State::put_old_file_back(SystemError* error) {
  if (!holds(name, new_file)) {
    left = {spare, 0};
    spare_holds = Spare::kNothing;
    return Outcome::kDone;
  }
  if (renames) {
    Swap swap;
    const Outcome swapped = swap_by_rename(folder, name, spare, new_file, given, &swap, error);
    if (swapped != Outcome::kDone) left = {spare, swapped == Outcome::kFailed ? *error : 0};
    // The new file, once out of the place, is the run's own, and goes.
    spare_holds = Spare::kNothing;
    if (swap.aside_is_expected) {
      spare = swap.aside;
      spare_holds = Spare::kNewFile;
    }
    return Outcome::kDone;
  }
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (exchange(folder, spare, name)) {
      spare_holds = Spare::kNewFile;  // removed by drop_new_file if still ours
      return Outcome::kDone;
    }
    *error = errno;
  }
  left = {spare, *error};
  spare_holds = Spare::kNothing;
  return Outcome::kDone;
}
