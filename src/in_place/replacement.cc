#include "in_place/replacement.h"

#include <exception>
#include <new>
#include <utility>

#include "in_place/metadata.h"

bool Replacement::open(const char* name, TextWriter original) {
  original_ = std::move(original);
  SystemError error = 0;
  const ReplacementFile::Outcome outcome = file_.create(name, original_.handle(), &error);
  if (outcome == ReplacementFile::Outcome::kDone) {
    lines_ = TextWriter::borrowing(file_.handle(), name);
  }
  return settle(outcome, error, name);
}

bool Replacement::commit(const ReadInput& read) {
  // Whatever throws on the way (a list that changed under a system call,
  // say) ends the run with a message; the new file goes when the
  // replacement is destroyed. Memory running out is the run's to report.
  try {
    return commit_steps(read);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& unexpected) {
    return fail(original_.name(), unexpected.what());
  }
}

bool Replacement::commit_steps(const ReadInput& read) {
  SystemError error = 0;
  if (!lines_.close()) return fail(lines_.error());
  // The contents first: the old file's metadata is read only after that
  // long wait, so that a change made to it meanwhile is copied, or seen by
  // the proof.
  if (!file_.sync(&error)) return fail(error);
  if (!keep_metadata(original_.handle(), file_.handle(), &kept_, &error)) return fail(error);
  if (!file_.sync(&error)) return fail(error);
  // Nothing was written to the old file; where it must be closed to be
  // replaced, its lock goes with it, and the new file's lock takes over.
  if (!ReplacementFile::kReplacesOpenFiles && !original_.close()) {
    return fail(original_.error());
  }
  ReplacementFile::Outcome outcome = file_.take_place(read.version, read.handle, &error);
  if (outcome != ReplacementFile::Outcome::kDone) return settle(outcome, error, read.name);
  // The old file is out of its place now: whatever ends the proof early
  // (memory running out, say) puts it back first.
  Proof proof = Proof::kUnknown;
  try {
    proof = prove_unchanged(read, &error);
  } catch (...) {
    SystemError ignored = 0;
    file_.give_back(&ignored);
    throw;
  }
  // The outcome of each step is had before its error is read.
  switch (proof) {
    case Proof::kUnchanged:
      outcome = file_.keep_place(&error);
      return settle(outcome, error, read.name);
    case Proof::kChanged:
      outcome = file_.give_back(&error);
      if (outcome == ReplacementFile::Outcome::kDone) outcome = ReplacementFile::Outcome::kChanged;
      return settle(outcome, error, read.name);
    case Proof::kUnknown: {
      // Unknown is never taken for unchanged: the old file goes back, and
      // the reason is the proof's.
      const SystemError why = error;
      outcome = file_.give_back(&error);
      settle(outcome, error, read.name);
      problems_.insert(problems_.begin(), {read.name, error_text(why)});
      return false;
    }
  }
  return false;
}

Replacement::Proof Replacement::prove_unchanged(const ReadInput& read, SystemError* error) {
  // A name made or removed elsewhere meanwhile is a change: a program that
  // linked the file means the name to lead to what it holds.
  FileIdentity held;
  if (!identity_of_file(read.handle, &held, error)) return Proof::kUnknown;
  if (held.links != read.links) return Proof::kChanged;
  forget_cached_bytes(read.handle);
  ContentDigest now(read.digest->secret());
  if (!digest_of_file(read.handle, &now, error)) return Proof::kUnknown;
  if (!(now == *read.digest)) return Proof::kChanged;
  bool same = false;
  if (!same_metadata(read.handle, kept_, &same, error)) return Proof::kUnknown;
  // Asked last, as close to the end as the proof comes: a writer that
  // opened the file at any moment until now may write it after this read.
  if (read.lease->broken()) return Proof::kChanged;
  return same ? Proof::kUnchanged : Proof::kChanged;
}

bool Replacement::settle(ReplacementFile::Outcome outcome, SystemError error,
                         const char* changed_name) {
  bool done = false;
  switch (outcome) {
    case ReplacementFile::Outcome::kDone:
      done = true;
      break;
    case ReplacementFile::Outcome::kChanged:
      fail(changed_name, std::string(translated(kChangedDuringTheRun)));
      break;
    case ReplacementFile::Outcome::kFailed:
      fail(error);
      break;
  }
  // A file left beside the result is named whatever else happened: the
  // user has it to see to.
  const ReplacementFile::LeftBehind& left = file_.left_behind();
  if (!left.name.empty()) {
    fail(left.name,
         left.error == 0 ? std::string(translated(kSavedMeanwhile)) : error_text(left.error));
    done = false;
  }
  return done;
}

bool Replacement::fail(const std::string& name, const std::string& reason) {
  problems_.push_back({name, reason});
  return false;
}
