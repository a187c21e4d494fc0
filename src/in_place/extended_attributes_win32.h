#ifndef DEDUPE_IN_PLACE_EXTENDED_ATTRIBUTES_WIN32_H_
#define DEDUPE_IN_PLACE_EXTENDED_ATTRIBUTES_WIN32_H_

// The extended attributes of a file on Windows, as an in-place result
// keeps them.

#include <windows.h>

#include <vector>

#include "platform/platform.h"

// The extended attributes of `file` as the system lists them, in name
// order and without those that vouch for the old bytes alone; empty where
// the file has none, or its file system keeps none. `file` needs
// FILE_READ_EA.
bool extended_attributes_of(HANDLE file, std::vector<char>* list, SystemError* error);

// Gives `to` the extended attributes of the file `from` is open on.
bool keep_extended_attributes(FileHandle from, HANDLE to, SystemError* error);

#endif  // DEDUPE_IN_PLACE_EXTENDED_ATTRIBUTES_WIN32_H_
