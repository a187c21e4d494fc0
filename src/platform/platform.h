#ifndef DEDUPE_PLATFORM_PLATFORM_H_
#define DEDUPE_PLATFORM_PLATFORM_H_

// Everything dedupe asks of the operating system, and nothing more. Each
// platform implements it in files of its own (platform_posix.cc;
// platform_win32.cc, files_win32.cc, file_identity_win32.cc and
// run_lock_win32.cc), chosen by the build, so that the run, the reader and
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
  std::uint64_t volume = 0;     // the volume the name lies on
  std::uint64_t file_low = 0;   // the file within its volume: the inode, or
  std::uint64_t file_high = 0;  // the 128-bit file id of Windows
  // A block device: the disk's own number. Two device nodes of one disk are
  // two files on their volumes, but one disk.
  std::uint64_t disk = 0;
  std::uint64_t size = 0;
  // In the system's own units, only compared. The change time moves with
  // every write, rename, change of owner, permissions or attributes, and no
  // program can set it back (Linux); a modification time can be.
  std::int64_t modified = 0;
  std::int64_t changed = 0;
  // How many names the file has: a name made or removed elsewhere shows.
  std::uint64_t links = 0;

  // Emptying or writing such a file destroys what it held. Two names for one
  // terminal, character device, pipe or socket can lose nothing.
  bool holds_data() const {
    return kind == Kind::kRegular || kind == Kind::kBlockDevice;
  }
  bool is_same_file(const FileIdentity& other) const {
    if (!holds_data() || kind != other.kind) return false;
    if (kind == Kind::kBlockDevice) return disk == other.disk;
    return volume == other.volume && file_low == other.file_low &&
           file_high == other.file_high;
  }
  // The same file, with the same size, modification time and change time:
  // a cheap first filter only, since times can stand still while the bytes
  // change; the proof of an in-place run is its digest.
  bool is_same_version(const FileIdentity& other) const {
    return is_same_file(other) && size == other.size && modified == other.modified &&
           changed == other.changed;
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
// (0666 less the umask) when it does not exist and `create` allows it. An
// existing file is neither truncated nor moved from, so that its identity
// can be checked before it is emptied with `truncate_file`. An existing file
// or disk that grants write access to nobody is refused, even to a process
// that could override that.
enum class Create : bool { kNo, kYes };
FileHandle open_for_writing(const char* name, Create create, SystemError* error);

// Opens an existing file that the run will replace with a new one but never
// write, refused as `open_for_writing` refuses it. On POSIX it is opened
// for reading only: a handle open for writing, even the run's own, would
// count as another writer of the file the run sorts onto itself.
FileHandle open_for_replacing(const char* name, SystemError* error);

bool close_file(FileHandle file, SystemError* error);

// Reads up to `size` bytes; returns the count, 0 at the end of the file, or
// -1 on failure.
std::int64_t read_file(FileHandle file, char* buffer, std::size_t size,
                       SystemError* error);

// Reads up to `size` bytes from `offset` on, leaving the file position
// alone; returns the count, 0 at the end of the file, or -1 on failure.
std::int64_t read_file_at(FileHandle file, std::uint64_t offset, char* buffer,
                          std::size_t size, SystemError* error);

// Writes all `size` bytes, retrying short writes. Returns how many reached
// the file: `size`, or fewer when a write failed.
std::size_t write_file(FileHandle file, const char* bytes, std::size_t size,
                       SystemError* error);

// Asks the system to forget what it keeps in memory of the file's bytes,
// so that the next read asks the file system: a network or user-space file
// system may otherwise answer from its client's copy, blind to a write made
// through another name. Only a hint; a local file system needs none.
void forget_cached_bytes(FileHandle file);

// Cuts the file back to `length` bytes; the file position goes there too.
bool truncate_file(FileHandle file, std::uint64_t length, SystemError* error);

// Waits until the file's contents are on the storage device.
bool sync_file(FileHandle file, SystemError* error);

// The run's claim on an output while it writes it, so that two runs never
// write one file at once: an exclusive lock, on a byte far past any data
// (kRunLockOffset) so that readers and other writers are never hindered.
// It is tried, never waited for, and ends when the file is closed or the
// process ends, however it ends. On a handle open for reading only (a file
// to be replaced) the claim is shared, and refused when another run holds
// the file: writers are kept off and other runs told alike.
enum class RunLock {
  kHeld,     // this run holds it, or the file system keeps no locks at all
  kInUse,    // another run holds it
  kFailed,   // see `*error`
};
constexpr std::uint64_t kRunLockOffset = std::uint64_t{1} << 62;
RunLock lock_for_run(FileHandle file, SystemError* error);

// The identity of an open file. False, with the system's error, when it
// cannot be read: an unknown identity is never taken for a different file.
bool identity_of_file(FileHandle file, FileIdentity* identity, SystemError* error);
// The identity of the file that `name` leads to now, links followed to
// their end; kind kNone when there is no such file. False when there may be
// one but its identity cannot be read.
bool identity_of_target(const char* name, FileIdentity* identity, SystemError* error);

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
