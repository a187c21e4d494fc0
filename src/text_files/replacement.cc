#include "text_files/replacement.h"

#include <utility>

bool Replacement::open(const char* name, TextWriter original) {
  original_ = std::move(original);
  SystemError error = 0;
  const ReplacementFile::Outcome outcome = file_.create(name, original_.handle(), &error);
  if (outcome == ReplacementFile::Outcome::kDone) {
    lines_ = TextWriter::borrowing(file_.handle(), name);
  }
  return settle(outcome, error, name);
}

bool Replacement::commit(const FileIdentity& read, const char* read_name) {
  SystemError error = 0;
  if (!lines_.close()) return fail(lines_.error());
  // The contents first: the old file's metadata is read only after that
  // long wait, so that a change made to it meanwhile is either copied or,
  // later, seen by the check that its change time still is as read.
  if (!file_.sync(&error)) return fail(error);
  if (!file_.keep_metadata(original_.handle(), &error)) return fail(error);
  if (!file_.sync(&error)) return fail(error);
  // Nothing was written to the old file; where it must be closed to be
  // replaced, its lock goes with it, and the new file's lock takes over.
  if (!ReplacementFile::kReplacesOpenFiles && !original_.close()) {
    return fail(original_.error());
  }
  const ReplacementFile::Outcome outcome = file_.put_in_place(read, &error);
  return settle(outcome, error, read_name);
}

bool Replacement::settle(ReplacementFile::Outcome outcome, SystemError error,
                         const char* changed_name) {
  switch (outcome) {
    case ReplacementFile::Outcome::kDone:
      return true;
    case ReplacementFile::Outcome::kChanged:
      return fail(changed_name, std::string(translated(kChangedDuringTheRun)));
    case ReplacementFile::Outcome::kLeftBehind:
      return fail(file_.left_behind(), error_text(error));
    case ReplacementFile::Outcome::kFailed:
      break;
  }
  return fail(error);
}

bool Replacement::fail(const std::string& name, const std::string& reason) {
  failed_name_ = name;
  failure_ = reason;
  return false;
}
