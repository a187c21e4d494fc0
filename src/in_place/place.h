#ifndef DEDUPE_IN_PLACE_PLACE_H_
#define DEDUPE_IN_PLACE_PLACE_H_

// Where a name leads: the folder that holds the file, and the file's name
// in it. One implementation per platform (place_posix.cc, place_win32.cc).

#include <string>

#include "platform/platform.h"

struct FilePlace {
  FileIdentity folder;
  // As the folder holds it (on Windows in the form the system compares
  // names in, so that two spellings of one name are one place).
  std::string name;

  bool is_same(const FilePlace& other) const {
    return folder.volume == other.folder.volume && folder.file_low == other.folder.file_low &&
           folder.file_high == other.folder.file_high && name == other.name;
  }
};

// The place `name` leads to, links followed to their end, whether a file
// is there yet or not: two names that lead to one place are one file as
// soon as either creates it. False, with the system's error, when the way
// cannot be followed (a folder on it is missing, or a link loops).
bool place_of(const char* name, FilePlace* place, SystemError* error);

#endif  // DEDUPE_IN_PLACE_PLACE_H_
