#include "text_files/replacement.h"

#include <utility>

namespace {

constexpr char kChanged[] = "changed during the run";

}  // namespace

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
  if (!file_.keep_metadata(original_.handle(), &error)) return fail(error);
  if (!file_.sync(&error)) return fail(error);
  // Windows renames no file over one that is open; nothing was written to it.
  if (!original_.close()) return fail(original_.error());
  return settle(file_.put_in_place(read, &error), error, read_name);
}

bool Replacement::settle(ReplacementFile::Outcome outcome, SystemError error,
                         const char* changed_name) {
  switch (outcome) {
    case ReplacementFile::Outcome::kDone:
      return true;
    case ReplacementFile::Outcome::kChanged:
      return fail(changed_name, kChanged);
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
