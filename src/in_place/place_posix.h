#ifndef DEDUPE_IN_PLACE_PLACE_POSIX_H_
#define DEDUPE_IN_PLACE_PLACE_POSIX_H_

// Following a name to its place on POSIX systems, for the replacement
// (replacement_file_posix.cc).

#include <string>

#include "platform/platform.h"

// Follows `name` link by link to the folder that holds the file it leads
// to, left open in `*folder` (O_PATH), and the file's name there. Every
// step starts from the folder the last one reached, never from a path
// looked up again, so it works however deep the folder lies.
bool locate(const char* name, int* folder, std::string* base, SystemError* error);

// The identity of the entry `name` in `folder` itself: a link there is not
// followed. False with ENOENT when there is none.
bool identity_of_entry(int folder, const std::string& name, FileIdentity* identity,
                       SystemError* error);

// "NAME.XXXXXX" with six random letters: a name beside NAME for the new
// file, or for the old one once it is out of the place.
bool random_name(const std::string& name, std::string* result, SystemError* error);

#endif  // DEDUPE_IN_PLACE_PLACE_POSIX_H_
