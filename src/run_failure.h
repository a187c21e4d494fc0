#ifndef DEDUPE_RUN_FAILURE_H_
#define DEDUPE_RUN_FAILURE_H_

// How the run stops: a failure thrown from any depth ends it with exit
// status 1 and a message of one line "dedupe: <line>" for each line, already
// in the user's language.

#include <string>
#include <string_view>
#include <vector>

struct Failure {
  std::vector<std::string> lines;
};

// `file` is a file's name, or a name of the catalogue ("standard output"),
// which is translated here; a file's name never has a translation.
std::string message_line(std::string_view file, std::string_view reason);

[[noreturn]] void fail(std::string_view file, std::string_view reason);

#endif  // DEDUPE_RUN_FAILURE_H_
