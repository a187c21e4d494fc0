#include "text_files/text_reader.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#include "in_place/content_digest.h"
#include "text_files/newline_mask.h"

namespace {

// Large blocks keep the number of read calls small; the reader's memory stays
// the same whatever the size of the file.
constexpr std::size_t kBlockSize = 256 * 1024;
// A 64-byte step of the line-end search may look this far past the data.
constexpr std::size_t kStep = 64;
constexpr char kEndOfData = 0x1A;

// What may follow the 0x1A that ends the data without being lost when the
// lines are written anew: line ends and further end marks.
bool only_line_ends(const char* bytes, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    const char b = bytes[i];
    if (b != '\r' && b != '\n' && b != kEndOfData) return false;
  }
  return true;
}

}  // namespace

TextReader::TextReader() = default;

TextReader::~TextReader() { close(); }

bool TextReader::open(const char* name) {
  close();
  SystemError ignored = 0;
  const FileHandle file = open_for_reading(name, &ignored);
  if (file == kNoFile) return false;
  file_ = file;
  // Zeroed once, so that a step past the data never reads bytes that were
  // never written.
  if (!buffer_) buffer_.reset(new char[kBlockSize + kStep]());
  next_ = filled_ = 0;
  restart_scan();
  may_hold_nul_ = data_over_ = end_mark_ = data_after_mark_ = at_end_ = failed_ = false;
  read_error_ = 0;
  return true;
}

bool TextReader::close() {
  if (file_ == kNoFile) return true;
  SystemError ignored = 0;
  return close_file(std::exchange(file_, kNoFile), &ignored);
}

bool TextReader::refill() {
  if (data_over_ || read_error_ != 0) return false;
  char* buffer = buffer_.get();
  const std::size_t kept = filled_ - next_;
  if (next_ != 0) std::memmove(buffer, buffer + next_, kept);
  // The kept bytes were searched already and hold no LF.
  window_ = scanned_ = kept;
  pending_ends_ = 0;
  next_ = 0;
  filled_ = kept;
  const std::int64_t got =
      read_file(file_, buffer + kept, kBlockSize - kept, &read_error_);
  if (read_error_ != 0) return false;
  if (got <= 0) {
    data_over_ = true;
    return false;
  }
  std::size_t added = static_cast<std::size_t>(got);
  if (digest_ != nullptr) digest_->add(buffer + kept, added);
  // One search per block for the bytes that change how lines are read, so
  // that no line has to be searched for them.
  if (const void* stop = std::memchr(buffer + kept, kEndOfData, added)) {
    const std::size_t data = static_cast<std::size_t>(static_cast<const char*>(stop) - (buffer + kept));
    data_after_mark_ = !only_line_ends(buffer + kept + data, added - data);
    added = data;
    data_over_ = end_mark_ = true;
  }
  filled_ = kept + added;
  may_hold_nul_ = std::memchr(buffer, '\0', filled_) != nullptr;
  return added > 0;
}

std::size_t TextReader::take_line_ends(std::size_t* ends, std::size_t max) {
  std::size_t taken = 0;
  while (taken < max) {
    if (pending_ends_ == 0) {
      if (scanned_ >= filled_) break;
      window_ = scanned_;
      pending_ends_ = newline_mask(buffer_.get() + window_);
      scanned_ += kStep;
      if (scanned_ > filled_) {
        pending_ends_ &= ~std::uint64_t{0} >> (scanned_ - filled_);
        scanned_ = filled_;
      }
      continue;
    }
    taken += take_window_ends(ends + taken);
  }
  // The last pass may have taken more than were asked for, all from the
  // current window: they are left for the next call.
  for (std::size_t k = max; k < taken; ++k) {
    pending_ends_ |= std::uint64_t{1} << (ends[k] - window_);
  }
  return std::min(taken, max);
}

// Takes up to kUnrolledEnds of the window's LFs in one pass of fixed length
// and returns how many; `ends` has room for kUnrolledEnds. Taking them one
// at a time instead, whether one more was left in the window was a branch
// that missed for about every other line, as lines of the usual lengths end
// once or twice in 64 bytes. The count steps by one for each LF found, since
// a count of the window's bits is a library call on CPUs of any age (perf:
// 6 ms of the 2M corpus's run).
std::size_t TextReader::take_window_ends(std::size_t* ends) {
  constexpr std::uint64_t kTopBit = std::uint64_t{1} << 63;
  std::uint64_t bits = pending_ends_;
  std::size_t taken = 0;
  for (std::size_t k = 0; k < kUnrolledEnds; ++k) {
    // With the top bit set the count never meets zero bits, for which it
    // would branch; past the window's LFs the offsets are unused anyway.
    ends[k] = window_ + std::countr_zero(bits | kTopBit);
    taken += bits != 0;
    bits &= bits - 1;
  }
  pending_ends_ = bits;
  return taken;
}

std::size_t TextReader::next_lines(Line* lines, std::size_t max,
                                   std::size_t max_length, Lines* status) {
  const char* buffer = buffer_.get();
  for (;;) {
    std::size_t count = 0;
    std::size_t ends[kEndsAtOnce + kUnrolledEnds];
    while (count < max) {
      const std::size_t found = take_line_ends(ends, std::min(kEndsAtOnce, max - count));
      if (found == 0) break;
      for (std::size_t k = 0; k < found; ++k) {
        const std::size_t end = ends[k];
        const bool crlf = end > next_ && buffer[end - 1] == '\r';
        const std::size_t length = end - next_ - crlf;
        if (length > max_length) {
          // The LFs found after this line are searched for again next time.
          restart_scan();
          *status = count > 0 ? Lines::kSome : Lines::kTooLong;
          return count;
        }
        lines[count++] = {{buffer + next_, length}, crlf};
        next_ = end + 1;
      }
    }
    if (count > 0) {
      *status = Lines::kSome;
      return count;
    }
    // No whole line in memory. Bytes without an LF that are too many for
    // any line need no more reading to tell.
    if (filled_ - next_ > max_length + 1) {
      *status = Lines::kTooLong;
      return 0;
    }
    if (refill()) continue;
    if (read_error_ != 0) {
      *status = Lines::kError;
      return 0;
    }
    // The end of the data: what is left is a last line without a line end,
    // every byte of it its own (a CR there is not followed by LF).
    const std::size_t length = filled_ - next_;
    if (length == 0) {
      *status = Lines::kEnd;
      return 0;
    }
    if (length > max_length) {
      *status = Lines::kTooLong;
      return 0;
    }
    lines[0] = {{buffer + next_, length}, false};
    next_ = filled_;
    *status = Lines::kSome;
    return 1;
  }
}

TextReader::Tail TextReader::read_tail() {
  if (read_error_ != 0) return Tail::kError;
  if (!end_mark_) return Tail::kNone;
  // Data there is told at once: the rest need not be read (it may be a
  // hole of gigabytes).
  if (data_after_mark_) return Tail::kData;
  // The line buffer is done with: its lines were all handed out.
  char* buffer = buffer_.get();
  next_ = filled_ = 0;
  restart_scan();
  for (;;) {
    const std::int64_t got = read_file(file_, buffer, kBlockSize, &read_error_);
    if (got < 0) return Tail::kError;
    if (got == 0) return Tail::kNone;
    const std::size_t size = static_cast<std::size_t>(got);
    if (!only_line_ends(buffer, size)) return Tail::kData;
    if (digest_ != nullptr) digest_->add(buffer, size);
  }
}

int TextReader::peek_decoded(std::size_t* width) {
  if (next_ == filled_ && !refill()) return -1;
  const char* buffer = buffer_.get();
  *width = 1;
  if (buffer[next_] == '\r') {
    // Whether this CR is half of a CR LF depends on the byte after it.
    if (next_ + 1 == filled_ && !refill()) return read_error_ != 0 ? -1 : '\r';
    if (buffer[next_ + 1] == '\n') {
      *width = 2;
      return '\n';
    }
  }
  return static_cast<unsigned char>(buffer[next_]);
}

std::size_t read_line(TextReader& reader, char* buffer, std::size_t capacity,
                      char delimiter) {
  if (reader.at_end_ || reader.failed_) {
    buffer[0] = '\0';
    reader.failed_ = true;
    return 0;
  }
  std::size_t stored = 0;
  bool took_any = false;  // a line that took nothing at all sets fail
  for (;;) {
    std::size_t width = 1;
    const int next = reader.peek_decoded(&width);
    if (next < 0) {
      reader.at_end_ = true;
      break;
    }
    if (next == static_cast<unsigned char>(delimiter)) {
      reader.next_ += width;  // the delimiter is taken, not stored
      took_any = true;
      break;
    }
    if (stored == capacity - 1) {
      // Full: the byte stays unread for the next call.
      reader.failed_ = true;
      break;
    }
    buffer[stored++] = static_cast<char>(next);
    reader.next_ += width;
    took_any = true;
  }
  reader.restart_scan();
  buffer[stored] = '\0';
  if (!took_any) reader.failed_ = true;
  return stored;
}
