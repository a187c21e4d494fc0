#ifndef DEDUPE_TESTS_SCRATCH_FOLDER_H_
#define DEDUPE_TESTS_SCRATCH_FOLDER_H_

// The folder a test works in, in the system's temporary folder, which every
// user of the machine shares.

#include <filesystem>
#include <string>

// A new, empty folder in the system's temporary folder, for its caller
// alone: its name, `prefix` and a random part, is taken only when no file
// or folder has it yet, and the folder is made under it in the same step,
// so that test runs of different users, or two runs at once, never share a
// folder. Only its owner can enter it (mode 0700 on POSIX; on Windows the
// user's own temporary folder's access list). The caller removes it whole.
// Empty when none can be made.
std::filesystem::path make_scratch_folder(const std::string& prefix);

#endif  // DEDUPE_TESTS_SCRATCH_FOLDER_H_
