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
#include <string_view>

// An open file: a descriptor on POSIX, a HANDLE on Windows.
using FileHandle = std::intptr_t;
constexpr FileHandle kNoFile = -1;

// errno on POSIX, GetLastError() on Windows; 0 means no error.
using SystemError = int;

// Which file an open file or a name is, so that a run can refuse to empty a
// file it still needs, and which version of its contents it holds, so that a
// result replaces only the very contents it was made from.
struct FileIdentity {
  enum class Kind : std::uint8_t {
    kNone,         // no file by that name
    kRegular,      // a file on a disk
    kBlockDevice,  // a disk itself: it holds data as a file does
    kOther,        // a folder, terminal, character device, pipe or socket
  };
  Kind kind = Kind::kNone;
  std::uint64_t volume = 0;     // the device (a block device: 0)
  std::uint64_t file_low = 0;   // the file within its volume: the inode, the
  std::uint64_t file_high = 0;  // 128-bit file id of Windows, or the device
                                // number of a block device
  std::uint64_t size = 0;
  std::int64_t modified = 0;  // in the system's own units, only compared

  // Emptying or writing such a file destroys what it held. Two names for one
  // terminal, character device, pipe or socket can lose nothing.
  bool holds_data() const {
    return kind == Kind::kRegular || kind == Kind::kBlockDevice;
  }
  bool is_same_file(const FileIdentity& other) const {
    return holds_data() && kind == other.kind && volume == other.volume &&
           file_low == other.file_low && file_high == other.file_high;
  }
  // The same file, still of the same size and modification time.
  bool is_same_version(const FileIdentity& other) const {
    return is_same_file(other) && size == other.size && modified == other.modified;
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

// A new file that takes the place of an existing one once it is complete,
// for a run that sorts a file onto itself. The place (the folder and the name
// in it) is fixed when the new file is created and from then on reached
// through an open handle of that folder: renaming links in between changes
// nothing, and folders of any depth work. Removes the new file when it is
// destroyed without having taken the place.
class ReplacementFile {
 public:
  enum class Outcome {
    kDone,
    kChanged,  // the place no longer holds the file expected there
    kFailed,   // a system call failed; see `*error`
  };

  ReplacementFile();
  ~ReplacementFile();
  ReplacementFile(const ReplacementFile&) = delete;
  ReplacementFile& operator=(const ReplacementFile&) = delete;

  // Finds the place of the file that `name` leads to (links followed one by
  // one), checks that it is `original`, an open handle of that file, and
  // creates the new file beside it ("NAME.XXXXXX"), granting no one any
  // access. kChanged when `name` no longer leads to `original`.
  Outcome create(const char* name, FileHandle original, SystemError* error);
  // The new file, open for writing; the replacement keeps ownership.
  FileHandle handle() const;

  // Gives the new file everything `original` is besides its contents: owner
  // and group, permission bits, access-control lists and extended
  // attributes (on Windows the security descriptor and the attributes).
  // False when any of it cannot be kept: the new file must not grant anyone
  // an access the old one did not.
  bool keep_metadata(FileHandle original, SystemError* error);
  // Waits until the new file's contents are on the storage device.
  bool sync(SystemError* error);

  // Puts the new file in the place, provided the file there is still
  // `expected`, unchanged (`is_same_version`); kChanged leaves that file as
  // it was. The check and the replacement are one step where the system
  // allows it.
  Outcome put_in_place(const FileIdentity& expected, SystemError* error);

 private:
  struct State;  // per platform
  State* state_;
};

// The identity of an open file. False, with the system's error, when it
// cannot be read: an unknown identity is never taken for a different file.
bool identity_of_file(FileHandle file, FileIdentity* identity, SystemError* error);
// The identity of the file that `name` leads to now (links followed); kind
// kNone when there is no such file. False when there may be one but its
// identity cannot be read.
bool identity_of_name(const char* name, FileIdentity* identity, SystemError* error);

// Writes `line` (one message, LF-ended, as UTF-8) to standard error in one
// call, without allocating: memory may have run out. On a Windows console it
// is shown in the console's own characters, so the system's text reads right
// in any language.
void write_message(FileHandle standard_error, std::string_view line);

// The system's own one-line text for an error code, without a line end.
std::string error_text(SystemError error);

// `size` bytes from the system's random source, for secrets that must differ
// from run to run; false when no source can be read.
bool fill_random(void* bytes, std::size_t size, SystemError* error);

// Asks the system to map [memory, memory + size) with large pages where it
// can; only a hint, the memory works the same without it. A large page
// (2 MiB) needs one entry of the processor's address cache where small ones
// need 512, and the set's lookups land anywhere in memory of a hundred MiB
// and more.
void prefer_large_pages(void* memory, std::size_t size);

#endif  // DEDUPE_PLATFORM_PLATFORM_H_
