// The replacement on Windows. Its place is found from the handle of the
// file it replaces and reached from then on through a handle of the folder,
// with names relative to it (place_win32.h).
//
// The new file (new_file_win32.h), "NAME.XXXXXX.unfinished" beside the old
// one, is marked for deletion the moment it exists, and the mark is taken
// off only at the rename that puts it in the place, once the file is
// complete, synced, given its metadata and the old file proven unchanged.
// The system
// removes a marked file when its last handle closes, and it closes a
// process's handles however the process ends: Ctrl-C, Ctrl-Break, a closed
// console and TerminateProcess leave nothing. Windows lets no one else open
// a marked file meanwhile.
//
// What can still be left, by an end in the one call between the creation
// and the mark (calls, for a file with named streams, which are written
// there): an empty "NAME.XXXXXX.unfinished"; between taking the mark off
// and the rename: the complete result under that name, the old file
// untouched in the place. "NAME.XXXXXX" alone is only ever a whole old file
// moved aside. A crash of the whole system keeps a marked file too, as far as its
// bytes reached the disk: the mark itself is not written there.
//
// The old file is held from `take_place` on by a handle that shares reading
// and deleting but not writing: no one can write it, map it for writing or
// truncate it until the rename, and the proof reads it through the run's
// own handle meanwhile.
//
// Why not the system's own call that replaces one file by another
// (ReplaceFileW): it works by names, so neither the place nor the file in
// it could be held across the proof; it keeps a list of its own of what a
// file is (creation time, short name, object id, access list, encryption,
// compression, and only the named streams the new file lacks), not the
// owner, the integrity label or the extended attributes, and merges the
// two files' metadata by rules this file would have to check and undo; it
// opens the old file sharing writes, so nothing stops a writer between a
// proof and the call; and a failure part way can leave either file under a
// backup name. Here the new file is made to be the old one first, the old
// file is held and proven unchanged, and one rename puts the new one in
// the place.
#include <windows.h>
#include <winternl.h>

#include <string>

#include "in_place/new_file_win32.h"
#include "in_place/place_win32.h"
#include "in_place/rename_win32.h"
#include "in_place/replacement_file.h"
#include "platform/platform_win32.h"

// Windows renames no file over one that is open for writing, as the run's
// output is: it is closed before the old file is held.
const bool ReplacementFile::kReplacesOpenFiles = false;

namespace {

// The old file while the proof runs: DELETE to move it aside where the
// system only has the older rename; no write sharing, so that nobody
// writes it meanwhile, and an open by anyone who writes it already fails.
constexpr ACCESS_MASK kHoldAccess = DELETE | FILE_READ_ATTRIBUTES;
constexpr ULONG kHoldSharing = FILE_SHARE_READ | FILE_SHARE_DELETE;

// The run's lock on the result in its place, for the rest of the run, on a
// handle of its own that asks only to read (or, denied that, to write) and
// shares everything. The new file's own handle has to go: with its right to
// delete it keeps out everyone who opens the file without delete sharing,
// as most programs do, and every other run. Taken over while that handle
// is still open, the lock passes from one to the other with no moment in
// which another run could take it.
bool hold_lock_on(HANDLE placed, HANDLE* holder, SystemError* error) {
  *holder = ReOpenFile(placed, FILE_READ_DATA, kShareAll, 0);
  if (*holder == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED) {
    *holder = ReOpenFile(placed, FILE_WRITE_DATA, kShareAll, 0);
  }
  if (*holder == INVALID_HANDLE_VALUE) return fail_bool(error);
  release_run_lock(placed);
  switch (lock_for_run(wrap(*holder), error)) {
    case RunLock::kHeld:
      return true;
    case RunLock::kInUse:  // no other run can open the file yet
      *error = ERROR_LOCK_VIOLATION;
      return false;
    case RunLock::kFailed:
      break;
  }
  return false;
}

}  // namespace

struct ReplacementFile::State {
  HANDLE folder = nullptr;  // holds the place
  std::wstring name;        // of the file to replace, in `folder`
  std::wstring given;       // the name the run gave, for the new file's
  // The new file until it takes the place: written, given its metadata and
  // renamed through this handle.
  HANDLE file = INVALID_HANDLE_VALUE;
  // Marked for deletion: the system removes it when its last handle closes.
  bool marked = false;
  // The old file, from `take_place` until it is kept or given back.
  HANDLE hold = nullptr;
  // The result in the place, open only for the run's lock.
  HANDLE placed = INVALID_HANDLE_VALUE;
  LeftBehind left;

  // A new file that did not take the place goes at once: its own handle
  // removes it, so only the run's own file can ever go.
  void drop() {
    if (file == INVALID_HANDLE_VALUE) return;
    if (marked) {
      CloseHandle(file);
    } else {
      remove_and_close(file);
    }
    file = INVALID_HANDLE_VALUE;
    marked = false;
  }
  void release() {
    if (hold != nullptr) CloseHandle(hold);
    hold = nullptr;
  }
  Outcome fail(SystemError* error, SystemError code, Outcome outcome = Outcome::kFailed) {
    *error = code;
    release();
    drop();
    return outcome;
  }
  bool rename_by_moving_aside(SystemError* error);
  Outcome settle_in_place(SystemError* error);
};

ReplacementFile::ReplacementFile() : state_(new State) {}

ReplacementFile::~ReplacementFile() {
  state_->release();
  state_->drop();
  if (state_->placed != INVALID_HANDLE_VALUE) CloseHandle(state_->placed);
  if (state_->folder != nullptr) CloseHandle(state_->folder);
  delete state_;
}

FileHandle ReplacementFile::handle() const { return wrap(state_->file); }

const ReplacementFile::LeftBehind& ReplacementFile::left_behind() const {
  return state_->left;
}

ReplacementFile::Outcome ReplacementFile::create(const char* name, FileHandle original,
                                                 SystemError* error) {
  State& s = *state_;
  s.given = wide(name);
  FileIdentity opened;
  if (!identity_of_file(original, &opened, error) ||
      !open_folder_of(native(original), &s.folder, &s.name, error)) {
    return Outcome::kFailed;
  }
  HANDLE place = nullptr;
  switch (open_place(s.folder, s.name, FILE_READ_ATTRIBUTES, kShareAll, &place, error)) {
    case Place::kOpen:
      break;
    case Place::kEmpty:
      return Outcome::kChanged;
    case Place::kFailed:
      return Outcome::kFailed;
  }
  FileIdentity there;
  const bool known = identity_of_file(wrap(place), &there, error);
  CloseHandle(place);
  if (!known) return Outcome::kFailed;
  if (!there.is_same_file(opened)) return Outcome::kChanged;
  if (!create_new_file(s.folder, s.given, original, &s.file, error)) return Outcome::kFailed;
  s.marked = true;
  return Outcome::kDone;
}

bool ReplacementFile::sync(SystemError* error) {
  return sync_file(wrap(state_->file), error);
}

ReplacementFile::Outcome ReplacementFile::take_place(const FileIdentity& expected,
                                                     FileHandle held, SystemError* error) {
  State& s = *state_;
  // A program that has the file open for writing, or mapped, makes this
  // open fail with a sharing violation: that is a failure with the
  // system's reason, never taken for "unchanged".
  switch (open_place(s.folder, s.name, kHoldAccess, kHoldSharing, &s.hold, error)) {
    case Place::kOpen:
      break;
    case Place::kEmpty:
      return s.fail(error, 0, Outcome::kChanged);
    case Place::kFailed:
      return s.fail(error, *error);
  }
  // The cheap filter, on the file now held and the run's own handle, both
  // open: the same file as the one read, its size and times as they were.
  FileIdentity there;
  FileIdentity read;
  if (!identity_of_file(wrap(s.hold), &there, error) || !identity_of_file(held, &read, error)) {
    return s.fail(error, *error);
  }
  if (!there.is_same_version(expected) || !there.is_same_file(read)) {
    return s.fail(error, 0, Outcome::kChanged);
  }
  // A file another program removed while the run holds it open keeps its
  // name until then on some systems: it is gone all the same.
  FILE_STANDARD_INFO standard;
  if (!GetFileInformationByHandleEx(s.hold, FileStandardInfo, &standard, sizeof standard)) {
    return s.fail(error, static_cast<SystemError>(GetLastError()));
  }
  if (standard.DeletePending) return s.fail(error, 0, Outcome::kChanged);
  return Outcome::kDone;
}

ReplacementFile::Outcome ReplacementFile::keep_place(SystemError* error) {
  State& s = *state_;
  // The mark comes off only now, with the old file proven unchanged: from
  // here to the rename, an end of the process would leave the new file
  // under its own name.
  if (!mark_for_deletion(s.file, false)) return s.fail(error, static_cast<SystemError>(GetLastError()));
  s.marked = false;
  // The newer rename replaces a file that is open with delete sharing, as
  // the held old file and the run's input are: the old file is replaced
  // while still held, so that no one gets in between. It lives on without
  // a name until the run closes its input.
  const NTSTATUS status = rename_to(s.file, s.folder, s.name, kRenameEx,
                                    kReplaceIfExists | kPosixSemantics);
  if (status == kNotImplemented || status == kInvalidInfoClass || status == kInvalidParameter ||
      status == kInvalidDeviceRequest || status == kNotSupported) {
    if (!s.rename_by_moving_aside(error)) {
      s.release();
      s.drop();
      return Outcome::kFailed;
    }
  } else if (!NT_SUCCESS(status)) {
    SystemError failure = 0;
    fail_status(status, &failure);
    return s.fail(error, failure);
  }
  s.release();
  return s.settle_in_place(error);
}

// Systems and file systems with only the older rename replace no file that
// is open, and the run's input stays open to the end. Releasing the hold
// first would not help, and would let another program write the old file
// after the proof. So the held old file moves aside under a spare name, the
// new file takes the empty place, and the old file is marked for deletion:
// it goes when the run closes its input. The place is empty between the two
// renames; a process ended there leaves the old file whole under the spare
// name, which the message of a failed second rename names too.
bool ReplacementFile::State::rename_by_moving_aside(SystemError* error) {
  std::wstring spare;
  NTSTATUS status = kNameCollision;
  for (int attempt = 0; status == kNameCollision && attempt < 100; ++attempt) {
    if (!random_name(given, &spare, error)) return false;
    status = rename_to(hold, folder, spare, kRename, FALSE);
  }
  if (!NT_SUCCESS(status)) return fail_status(status, error);
  status = rename_to(file, folder, name, kRename, FALSE);
  if (!NT_SUCCESS(status)) {
    fail_status(status, error);
    // Back where it was, unless another program put a file there since.
    const NTSTATUS back = rename_to(hold, folder, name, kRename, FALSE);
    if (!NT_SUCCESS(back)) {
      SystemError why = 0;
      fail_status(back, &why);
      left = {narrow(spare.data(), spare.size()), back == kNameCollision ? 0 : why};
    }
    return false;
  }
  if (!mark_for_deletion(hold, true)) {
    left = {narrow(spare.data(), spare.size()), static_cast<SystemError>(GetLastError())};
  }
  return true;
}

ReplacementFile::Outcome ReplacementFile::give_back(SystemError*) {
  State& s = *state_;
  // The old file never left the place: letting go of it is all. The new
  // file is still marked, and goes with its handle.
  s.release();
  s.drop();
  return Outcome::kDone;
}

// After the rename: the result is the place's file. The new name goes to
// the disk, and the run's lock moves to a handle that hinders no one.
ReplacementFile::Outcome ReplacementFile::State::settle_in_place(SystemError* error) {
  const HANDLE result = file;
  file = INVALID_HANDLE_VALUE;  // never to be removed now
  const bool kept = sync_file(wrap(result), error) && flush_folder(folder, error) &&
                    hold_lock_on(result, &placed, error);
  CloseHandle(result);
  return kept ? Outcome::kDone : Outcome::kFailed;
}
