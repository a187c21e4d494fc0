/*
 * Turns file identities into refusals that stop the run. `identify` reads an identity from an open
 * handle, and `identify_target` reads one from wherever a name leads now; a failed read stops the
 * run with the system's reason. `refuse_aliases` compares standard output with all three names,
 * and the outputs with the input and with each other, before anything is created.
 * `refuse_changed_input` and `sorts_onto_input` read `infile.euc` again later in the run.
 */
#include "file_aliases.h"

#include "in_place/place.h"
#include "in_place/replacement.h"
#include "run_failure.h"

FileIdentity identify(const char* name, FileHandle file) {
  FileIdentity identity;
  SystemError error = 0;
  if (!identity_of_file(file, &identity, &error)) fail(name, error_text(error));
  return identity;
}

FileIdentity identify_target(const char* name) {
  FileIdentity identity;
  SystemError error = 0;
  // A name that leads nowhere yields kNone; only other failures stop the run.
  if (!identity_of_target(name, &identity, &error)) fail(name, error_text(error));
  return identity;
}

void refuse_same_file(const char* name, const FileIdentity& identity, const char* other_name,
                      const FileIdentity& other) {
  if (identity.is_same_file(other)) {
    fail(name, format_message(translated(N_("is the same file as %s")), {other_name}));
  }
}

void refuse_device_in_place(const FileIdentity& output, const FileIdentity& input) {
  // Only a disk as output is compared with the input here; any other output may be the input
  // itself.
  if (output.kind == FileIdentity::Kind::kBlockDevice) {
    refuse_same_file(kOutputName, output, kInputName, input);
  }
}

namespace {

// Two outputs that are not there yet are one file when their names lead
// to one place: the first to be created would be the other too.
void refuse_same_place(const char* name, const FileIdentity& identity, const char* other_name,
                       const FileIdentity& other) {
  // Files that already exist were compared by identity; only two absent names need their places
  // compared.
  if (identity.kind != FileIdentity::Kind::kNone || other.kind != FileIdentity::Kind::kNone) {
    return;
  }
  FilePlace place;
  FilePlace other_place;
  SystemError error = 0;
  // A name whose way cannot be followed creates nothing: its open fails.
  if (!place_of(name, &place, &error) || !place_of(other_name, &other_place, &error)) return;
  if (place.is_same(other_place)) {
    fail(name, format_message(translated(N_("is the same file as %s")), {other_name}));
  }
}

}  // namespace

void refuse_aliases(const FileIdentity& console) {
  const FileIdentity input = identify_target(kInputName);
  const FileIdentity duplicates = identify_target(kDuplicatesName);
  const FileIdentity output = identify_target(kOutputName);
  refuse_same_file(kStandardOutputName, console, kInputName, input);
  refuse_same_file(kStandardOutputName, console, kDuplicatesName, duplicates);
  refuse_same_file(kStandardOutputName, console, kOutputName, output);
  refuse_same_file(kDuplicatesName, duplicates, kInputName, input);
  refuse_same_file(kOutputName, output, kDuplicatesName, duplicates);
  // Runs after the identity check, which cannot tell apart two outputs that are both still kNone.
  refuse_same_place(kOutputName, output, kDuplicatesName, duplicates);
  refuse_device_in_place(output, input);
}

void refuse_changed_input(const FileIdentity& output, const FileIdentity& input) {
  // Output equal to the input that was read is the allowed in-place case; otherwise `infile.euc`
  // is looked up afresh, and a match means the file was swapped in during the run.
  if (output.is_same_file(input)) return;
  if (output.is_same_file(identify_target(kInputName))) {
    fail(kInputName, translated(kChangedDuringTheRun));
  }
}

bool sorts_onto_input(const FileIdentity& input_file) {
  return identify_target(kOutputName).is_same_file(input_file);
}
