#ifndef DEDUPE_IN_PLACE_NEW_FILE_WIN32_H_
#define DEDUPE_IN_PLACE_NEW_FILE_WIN32_H_

// The new file of an in-place run on Windows, "NAME.XXXXXX" beside the old
// one, from its creation to the moment it is complete
// (replacement_file_win32.cc tells the whole story): marked for deletion
// from the start, so that however the run ends, the system removes it.

#include <windows.h>

#include <string>

#include "platform/platform.h"

// Refuses an old file that no result could keep, then creates the new file
// in `folder` under a random name beside `given`: granting from its
// creation exactly what the old file's access list grants, with the old
// file's named streams and the attributes only creation can give, marked
// for deletion and holding the run's lock. On failure nothing is left and
// `*file` is INVALID_HANDLE_VALUE.
bool create_new_file(HANDLE folder, const std::wstring& given, FileHandle original,
                     HANDLE* file, SystemError* error);

// Marks the file `file` is open on for deletion when its last handle
// closes, or takes the mark off; needs DELETE access.
bool mark_for_deletion(HANDLE file, bool remove);

// Marks a file for deletion through its own handle and closes it.
void remove_and_close(HANDLE file);

#endif  // DEDUPE_IN_PLACE_NEW_FILE_WIN32_H_
