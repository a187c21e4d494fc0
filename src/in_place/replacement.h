#ifndef DEDUPE_IN_PLACE_REPLACEMENT_H_
#define DEDUPE_IN_PLACE_REPLACEMENT_H_

#include <string>
#include <vector>

#include "in_place/content_digest.h"
#include "in_place/input_lease.h"
#include "in_place/metadata.h"
#include "messages/messages.h"
#include "in_place/replacement_file.h"
#include "platform/platform.h"
#include "text_files/text_writer.h"

// Why a run stops when a file it is about to replace, or to empty, is no
// longer the one it opened: another program saved it, or another run
// replaced it, meanwhile.
constexpr char kChangedDuringTheRun[] = N_("changed during the run");
// Why a file was left beside the result: another program put it in the
// place while the run was putting the old file back.
constexpr char kSavedMeanwhile[] = N_("left here: another program changed the file meanwhile");

// What the run knows of the file it read, and is about to replace.
struct ReadInput {
  const char* name;
  // Still open: its identity is compared only while the run holds it, and
  // its bytes are read again through it, never through a name.
  FileHandle handle;
  // The file as the run last saw it: the same file, its size and times.
  FileIdentity version;
  // How many names it had when the run opened it, before its first read.
  std::uint64_t links;
  // Of every byte the run read.
  const ContentDigest* digest;
  // Broken when another program opened the file for writing meanwhile.
  const InputLease* lease;
};

// The result of a run that sorts a file onto itself. Its old contents are the
// only copy of the lines until the result is complete, so the lines go to a
// new file beside it, and `commit` puts that file in the old one's place only
// once it is whole, on the disk and given everything the old file was, and
// only if the old file still holds the very bytes the run read, proven by
// reading them again. Until then, and after any failure, the old file stays
// exactly as it was; an uncommitted new file is removed. Both files stay
// open, and locked for the run, until the replacement is destroyed.
class Replacement {
 public:
  // One line of the message a failure ends the run with.
  struct Problem {
    std::string name;
    std::string reason;
  };

  // Starts a replacement for `original`, an output the run opened under
  // `name` and found to be the input: it is kept open, unwritten, until the
  // commit.
  bool open(const char* name, TextWriter original);

  // Where the lines go.
  TextWriter& lines() { return lines_; }

  // Flushes and syncs the lines, gives the new file the old file's owner,
  // permissions and attributes, and puts it in the old file's place,
  // provided that place still holds `read`, with the same bytes and
  // metadata. When it returns true the result is on the storage device
  // under the old file's name.
  bool commit(const ReadInput& read);

  // After a failure: what the message says, one line each; the first names
  // the failure, a second a file left beside the result.
  const std::vector<Problem>& problems() const { return problems_; }

 private:
  enum class Proof { kUnchanged, kChanged, kUnknown };
  // Once the old file is out of every other program's reach: whether it
  // still holds the bytes the run read, and the metadata the new file got
  // (as recorded then: the result may be changed by others since).
  Proof prove_unchanged(const ReadInput& read, SystemError* error);
  bool commit_steps(const ReadInput& read);
  // True for kDone; otherwise records the failure, naming `changed_name`
  // when the place no longer holds the file expected there, and the file
  // left behind when there is one.
  bool settle(ReplacementFile::Outcome outcome, SystemError error, const char* changed_name);
  bool fail(const std::string& name, const std::string& reason);
  bool fail(SystemError error) { return fail(original_.name(), error_text(error)); }

  TextWriter original_;
  ReplacementFile file_;
  TextWriter lines_;
  MetadataRecord kept_;
  std::vector<Problem> problems_;
};

#endif  // DEDUPE_IN_PLACE_REPLACEMENT_H_
