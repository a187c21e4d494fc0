#ifndef DEDUPE_FILE_ALIASES_H_
#define DEDUPE_FILE_ALIASES_H_

// One file under two names. A link, a redirection or another program's
// rename can make two of the run's names lead to one file; emptying one of
// them would then destroy the other. Each check compares identities read
// while the run holds the file open, or, for files not there yet, the
// places their names lead to, and stops the run (run_failure.h) before
// anything is emptied or created.

#include "messages/messages.h"
#include "platform/platform.h"

// The run's three names.
constexpr char kInputName[] = "infile.euc";
constexpr char kDuplicatesName[] = "duplicates.euc";
constexpr char kOutputName[] = "outfile.euc";
// TRANSLATORS: named in place of a file: "dedupe: standard output: REASON".
constexpr char kStandardOutputName[] = N_("standard output");

// Which file an open file of the run is. One whose identity cannot be read
// stops the run: it might be a file the run must not empty.
FileIdentity identify(const char* name, FileHandle file);

// Which file `name` leads to now, links followed; kNone when there is none.
FileIdentity identify_target(const char* name);

// Emptying `name` must never destroy `other_name`, the file it would then
// be: refuse, so that nothing is lost.
void refuse_same_file(const char* name, const FileIdentity& identity, const char* other_name,
                      const FileIdentity& other);

// A disk has no folder entry to replace: sorting one onto itself would
// replace its device node with a file, and write nothing to the disk.
void refuse_device_in_place(const FileIdentity& output, const FileIdentity& input);

// The run's files as their names stand before anything is created or
// changed: standard output must be none of them, and no output may be the
// input or the other output (the input may be sorted onto itself, if it is
// not a disk). The same checks run again on each output once it is open,
// before it is emptied, so that a rename in between changes nothing.
void refuse_aliases(const FileIdentity& console);

// An output that is the file `infile.euc` names now, but not the input the
// run read, was put there during the run (saved by another program, or the
// result of another run): emptying it, or replacing it with lines from the
// old input, would lose it.
void refuse_changed_input(const FileIdentity& output, const FileIdentity& input);

// Whether the run sorts the input onto itself: `outfile.euc` leads to it.
// Asked while the input is open, so its identity cannot be another file's.
bool sorts_onto_input(const FileIdentity& input_file);

#endif  // DEDUPE_FILE_ALIASES_H_
