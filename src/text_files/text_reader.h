#ifndef DEDUPE_TEXT_FILES_TEXT_READER_H_
#define DEDUPE_TEXT_FILES_TEXT_READER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/platform.h"

class ContentDigest;

// An input text file read in large blocks and decoded on the way in: CR LF
// becomes LF, any other CR stays, and the first 0x1A ends the data. Every
// other byte, NUL and 0x80-0xFF included, passes unchanged.
//
// Lines come out one at a time, copied, through `read_line`, or many at a
// time as views into the reader's memory through `next_lines`; a reader is
// read one way or the other. `read_line` keeps two flags, clear after open
// and never cleared again: `at_end()` (a read met the end of the data) and
// `failed()` (a read took nothing, stopped because the buffer was full, or
// was attempted with a flag already set).
class TextReader {
 public:
  TextReader();
  ~TextReader();
  TextReader(const TextReader&) = delete;
  TextReader& operator=(const TextReader&) = delete;

  // Opens an existing file for reading; never creates one. Fails for a
  // missing or unreadable file and for a folder.
  bool open(const char* name);
  // Releases the file; false when the system reports a failure.
  bool close();

  bool at_end() const { return at_end_; }
  bool failed() const { return failed_; }
  // The system's code of a failed read of the file, 0 when none happened. A read
  // error also sets the end flag, so a caller that ignores it still stops.
  int read_error() const { return read_error_; }
  FileHandle handle() const { return file_; }

  // One decoded line as it lies in the reader's memory: the raw bytes up to
  // its LF, less one CR right before the LF (the only CR LF of a line is its
  // end). `crlf` tells that the two bytes after `bytes` in memory are that
  // CR LF, so the line can be written out again as it stands.
  struct Line {
    std::string_view bytes;
    bool crlf = false;
  };
  enum class Lines { kSome, kEnd, kTooLong, kError };

  // Fills `lines` with up to `max` next lines, in order, and returns how
  // many; they are views into the reader's memory, valid until the next
  // call. Only lines already in memory are returned: the reader reads from
  // the file only when it has no whole line left, so a caller that handles
  // each batch before asking for the next never waits with lines unhandled.
  // `*status` is kSome when lines came back, else why none did: the end of
  // the data, a read error (`read_error()`), or a next line of more than
  // `max_length` decoded bytes (the lines before it come back first). A last
  // line without a line end is a line; the flags are not used. `max_length`
  // is at most 64 KiB.
  std::size_t next_lines(Line* lines, std::size_t max, std::size_t max_length,
                         Lines* status);
  // False when no line now in memory holds a NUL: the caller may skip
  // looking for one.
  bool may_hold_nul() const { return may_hold_nul_; }

  // From the next read on, every byte read from the file, decoded or not,
  // also goes to `digest`; set before the first line is asked for, so that
  // the digest covers the file from its start.
  void keep_digest(ContentDigest* digest) { digest_ = digest; }

  // After the end of the data: reads what the file holds past the 0x1A that
  // ended it (into the digest too), and tells whether that is anything but
  // line ends and further 0x1A bytes, which a file joined from several, or
  // a file that is not 8-bit text, holds there. Reading stops at the first
  // such byte.
  enum class Tail { kNone, kData, kError };
  Tail read_tail();

 private:
  friend std::size_t read_line(TextReader&, char*, std::size_t, char);

  // Keeps the bytes not yet taken, moved to the start of the buffer, and
  // reads more after them; false when nothing was added (the end of the
  // data, or a read error).
  bool refill();
  // The next decoded byte, not taken: -1 at the end of the data. `*width`
  // is the raw bytes it spans: 2 for a CR LF, else 1.
  int peek_decoded(std::size_t* width);
  // Stores the offsets of the next LFs at or after next_, at most `max` of
  // them, in `ends` (which has room for kUnrolledEnds more), and returns how
  // many; they are taken, so the lines up to them must be too, or the scan
  // restarted.
  std::size_t take_line_ends(std::size_t* ends, std::size_t max);
  std::size_t take_window_ends(std::size_t* ends);
  void restart_scan() {
    scanned_ = next_;
    pending_ends_ = 0;
  }

  // A window's LFs are taken this many at a time. Lines of the usual
  // lengths end once or twice in 64 bytes: passes of 8 did twice the work
  // for 0.05 fewer branch misses a line (cachegrind, 200K corpus: 22 more
  // instructions a line).
  static constexpr std::size_t kUnrolledEnds = 4;
  // How many line ends next_lines asks for at a time.
  static constexpr std::size_t kEndsAtOnce = 64;

  FileHandle file_ = kNoFile;
  // Raw bytes, as read: [next_, filled_) is not yet taken. 64 more bytes
  // than a block, so that a 64-byte step may look past the data.
  std::unique_ptr<char[]> buffer_;
  std::size_t next_ = 0;
  std::size_t filled_ = 0;
  // The LFs of [window_, scanned_) at or after next_, one bit each: bit i
  // is buffer_[window_ + i]. Bytes before window_ from next_ on hold none.
  std::size_t window_ = 0;
  std::size_t scanned_ = 0;
  std::uint64_t pending_ends_ = 0;
  bool may_hold_nul_ = false;
  bool data_over_ = false;  // end of file or 0x1A seen: read no further
  bool end_mark_ = false;   // 0x1A seen: the file may hold more after it
  bool data_after_mark_ = false;  // of the block that held the 0x1A
  ContentDigest* digest_ = nullptr;
  bool at_end_ = false;
  bool failed_ = false;
  SystemError read_error_ = 0;
};

// Reads one line into `buffer` and stores a NUL after it. At most
// `capacity` - 1 bytes are stored, counted after decoding; the delimiter is
// taken but not stored. Sets the flags exactly so:
//   line, then delimiter          -> no flag
//   line, then end of the data    -> end
//   end of the data at once       -> end and fail
//   `capacity` or more bytes      -> fail; the first capacity - 1 are stored
//                                    and the next byte stays unread
//   a flag already set            -> fail, empty buffer, nothing read
// Returns the number of bytes stored (the line may itself hold NULs).
// `capacity` must be at least 1.
std::size_t read_line(TextReader& reader, char* buffer, std::size_t capacity,
                      char delimiter);

#endif  // DEDUPE_TEXT_FILES_TEXT_READER_H_
