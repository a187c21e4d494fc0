#ifndef DEDUPE_PLATFORM_PLATFORM_H_
#define DEDUPE_PLATFORM_PLATFORM_H_

// Everything dedupe asks of the operating system, and nothing more. Each
// platform implements it in a file of its own (platform_posix.cc,
// platform_win32.cc), chosen by the build, so that the run, the reader and
// the writer read the same everywhere.
//
// Failing calls return false (or kNoFile) and leave the system's error code
// in `*error`; nothing here prints or throws.

#include <cstddef>
#include <cstdint>
#include <string>

// An open file: a descriptor on POSIX, a HANDLE on Windows.
using FileHandle = std::intptr_t;
constexpr FileHandle kNoFile = -1;

// errno on POSIX, GetLastError() on Windows; 0 means no error.
using SystemError = int;

// Which file an open file or a name is, so that a run can refuse to empty a
// file it still needs. Only regular disk files are ever the same file: two
// names for one terminal, device or pipe can lose nothing.
struct FileIdentity {
  bool known = false;
  bool regular = false;
  std::uint64_t volume = 0;
  std::uint64_t file_low = 0;   // the file within its volume: the inode, or
  std::uint64_t file_high = 0;  // the 128-bit file id of Windows

  bool is_same_regular_file(const FileIdentity& other) const {
    return known && other.known && regular && other.regular &&
           volume == other.volume && file_low == other.file_low &&
           file_high == other.file_high;
  }
};

// Makes the process safe to run before anything else happens: standard
// handles that were closed at start are occupied, so no file of the run can
// land on them, and a file size limit becomes a failed write rather than a
// signal that ends the process without a word.
void prepare_process();

FileHandle standard_output_handle();
FileHandle standard_error_handle();

// Opens an existing file for reading, shared with readers and writers. A
// folder cannot be opened.
FileHandle open_for_reading(const char* name, SystemError* error);

// Opens a file for writing, shared with readers and writers, creating it
// (0666 less the umask) when it does not exist. An existing file is neither
// truncated nor moved from, so that its identity can be checked before it is
// emptied with `truncate_file`. An existing file that grants write access to
// nobody is refused, even to a process that could override that.
FileHandle open_for_writing(const char* name, SystemError* error);

// Creates a new, empty file for writing in the folder of the file that
// `name` leads to (symbolic links followed), named after `name` with a random
// suffix ("outfile.euc.k3X9aQ"), so that a result can be written in full
// before it replaces that file. `*path` receives the new file's name and
// `*target` the name of the file it is to replace.
FileHandle create_replacement_for(const char* name, std::string* path,
                                  std::string* target, SystemError* error);

bool close_file(FileHandle file, SystemError* error);

// Reads up to `size` bytes; returns the count, 0 at the end of the file, or
// -1 on failure.
std::int64_t read_file(FileHandle file, char* buffer, std::size_t size,
                       SystemError* error);

// Writes all `size` bytes, retrying short writes. Returns how many reached
// the file: `size`, or fewer when a write failed.
std::size_t write_file(FileHandle file, const char* bytes, std::size_t size,
                       SystemError* error);

// Cuts the file back to `length` bytes; the file position goes there too.
bool truncate_file(FileHandle file, std::uint64_t length, SystemError* error);

// Waits until the file's contents are on the storage device.
bool sync_file(FileHandle file, SystemError* error);

// Gives `file` the permission bits of `model`.
bool copy_permissions(FileHandle model, FileHandle file, SystemError* error);

// Replaces `target` with `source` in one step: at every moment `target`
// names either the old file or the new one.
bool replace_file(const char* source, const char* target, SystemError* error);

// Removes a file; a failure is not reported (there is nothing left to do).
void remove_file(const char* name);

FileIdentity identity_of_file(FileHandle file);
// The identity of the file that `name` leads to now; unknown when there is
// none.
FileIdentity identity_of_name(const char* name);

// The system's own one-line text for an error code, without a line end.
std::string error_text(SystemError error);

// `size` bytes from the system's random source, for secrets that must differ
// from run to run.
void fill_random(void* bytes, std::size_t size);

// Asks the system to map [memory, memory + size) with large pages where it
// can; only a hint, the memory works the same without it. A large page
// (2 MiB) needs one entry of the processor's address cache where small ones
// need 512, and the set's lookups land anywhere in memory of a hundred MiB
// and more.
void prefer_large_pages(void* memory, std::size_t size);

#endif  // DEDUPE_PLATFORM_PLATFORM_H_
