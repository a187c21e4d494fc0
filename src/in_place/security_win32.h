#ifndef DEDUPE_IN_PLACE_SECURITY_WIN32_H_
#define DEDUPE_IN_PLACE_SECURITY_WIN32_H_

// The security descriptor of a file on Windows, as an in-place result keeps
// it: its owner and group, its access list and its integrity label.

#include <windows.h>

#include <string>
#include <vector>

#include "platform/platform.h"

// Volumes without access lists (FAT, exFAT) let everyone do everything
// with every file: there is no security to keep.
bool keeps_security(HANDLE file);

// The parts `parts` of the security descriptor of the file `file` is open
// on, read through a handle of its own: the run's handle may lack the right.
bool security_of(FileHandle file, SECURITY_INFORMATION parts, std::vector<char>* security,
                 SystemError* error);
// The same, through `file` itself, which needs READ_CONTROL.
bool security_through(HANDLE file, SECURITY_INFORMATION parts, std::vector<char>* security,
                      SystemError* error);

// Gives `to` the owner, group, access list and integrity label of the file
// `from` is open on. `to` needs WRITE_OWNER and WRITE_DAC.
bool keep_security(FileHandle from, HANDLE to, SystemError* error);

// The parts of the security descriptor of `file` that grant or deny, as
// comparable bytes, read through `file` itself (READ_CONTROL).
bool security_summary_of(HANDLE file, std::string* summary, SystemError* error);

#endif  // DEDUPE_IN_PLACE_SECURITY_WIN32_H_
