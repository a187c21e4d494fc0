#ifndef DEDUPE_RUN_H_
#define DEDUPE_RUN_H_

#include "line_set.h"
#include "platform/platform.h"

// One deduplication run in the current folder: reads "infile.euc", logs each
// repeated line to "duplicates.euc" as it is met, writes the distinct lines
// in ascending byte order to "outfile.euc" and prints the summary on
// `standard_output`. Messages go to `standard_error` as one LF-ended line.
// Returns the exit status: 0 after a complete run, 1 otherwise.
// The line hash is keyed with a secret drawn afresh for every run.
int run_dedupe(FileHandle standard_output, FileHandle standard_error);
// The same run with the given hash secret, so that tests and the fuzzer
// repeat exactly; the outputs never depend on it.
int run_dedupe(FileHandle standard_output, FileHandle standard_error,
               const HashSecret& secret);

#endif  // DEDUPE_RUN_H_
