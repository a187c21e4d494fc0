#ifndef DEDUPE_TEXT_FILES_REPLACEMENT_H_
#define DEDUPE_TEXT_FILES_REPLACEMENT_H_

#include <string>

#include "messages/messages.h"
#include "platform/platform.h"
#include "text_files/replacement_file.h"
#include "text_files/text_writer.h"

// Why a run stops when a file it is about to replace, or to empty, is no
// longer the one it opened: another program saved it, or another run
// replaced it, meanwhile.
constexpr char kChangedDuringTheRun[] = N_("changed during the run");

// The result of a run that sorts a file onto itself. Its old contents are the
// only copy of the lines until the result is complete, so the lines go to a
// new file beside it, and `commit` puts that file in the old one's place only
// once it is whole, on the disk and given everything the old file was, and
// only if the old file is still the one the run read. Until then, and after
// any failure, the old file stays exactly as it was; an uncommitted new file
// is removed. Both files stay open, and locked for the run, until the
// replacement is destroyed.
class Replacement {
 public:
  // Starts a replacement for `original`, an output the run opened under
  // `name` and found to be the input: it is kept open, unwritten, until the
  // commit.
  bool open(const char* name, TextWriter original);

  // Where the lines go.
  TextWriter& lines() { return lines_; }

  // Flushes and syncs the lines, gives the new file the old file's owner,
  // permissions and attributes, and puts it in the old file's place,
  // provided that place still holds `read` unchanged: the file the run read
  // as `read_name`, as it was when the run opened it. When it returns true
  // the result is on the storage device under the old file's name.
  bool commit(const FileIdentity& read, const char* read_name);

  // After a failure: the file to name in the message, and why.
  const std::string& failed_name() const { return failed_name_; }
  const std::string& failure() const { return failure_; }

 private:
  // True for kDone; otherwise records the failure, naming `changed_name`
  // when the place no longer holds the file expected there, and the file
  // left behind when there is one.
  bool settle(ReplacementFile::Outcome outcome, SystemError error, const char* changed_name);
  bool fail(const std::string& name, const std::string& reason);
  bool fail(SystemError error) { return fail(original_.name(), error_text(error)); }

  TextWriter original_;
  ReplacementFile file_;
  TextWriter lines_;
  std::string failed_name_;
  std::string failure_;
};

#endif  // DEDUPE_TEXT_FILES_REPLACEMENT_H_
