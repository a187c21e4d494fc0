/*
 * Turns text into CR LF lines and writes them: `write` copies bytes into `pending_`, turning each
 * LF into CR LF, and hands them over once 64 KiB collect, while `write_line` and `flush` hand over
 * all pending bytes in one call. Every write goes through `hand_over`, which adds to `flushed_` on
 * success; on a short write it cuts a file of known length back to `flushed_`, then `fail` drops
 * pending bytes and keeps the error. After `open`, `make_empty` must run before the length counts
 * as known.
 */
#include "text_files/text_writer.h"

#include <utility>

#include "messages/messages.h"

namespace {

// Beyond this many pending bytes a write hands them on by itself, so that a
// caller that never flushes still writes in bounded memory.
constexpr std::size_t kFlushThreshold = 64 * 1024;

}  // namespace

TextWriter TextWriter::standard_output(FileHandle file) {
  return TextWriter(file, N_("standard output"));
}

TextWriter TextWriter::borrowing(FileHandle file, std::string name) {
  TextWriter writer(file, std::move(name));
  // The caller's file is empty, so `flushed_` of 0 is a correct point to cut back to.
  writer.knows_length_ = true;
  return writer;
}

TextWriter::~TextWriter() { close(); }

// The moved-from writer keeps no handle and owns nothing, so its destructor's `close` closes
// nothing.
TextWriter::TextWriter(TextWriter&& other) noexcept
    : file_(std::exchange(other.file_, kNoFile)),
      owns_file_(std::exchange(other.owns_file_, false)),
      error_(other.error_),
      name_(std::move(other.name_)),
      pending_(std::move(other.pending_)),
      knows_length_(other.knows_length_),
      flushed_(other.flushed_) {}

TextWriter& TextWriter::operator=(TextWriter&& other) noexcept {
  if (this != &other) {
    // The writer's own file is flushed and released before it takes over the other's.
    close();
    file_ = std::exchange(other.file_, kNoFile);
    owns_file_ = std::exchange(other.owns_file_, false);
    error_ = other.error_;
    name_ = std::move(other.name_);
    pending_ = std::move(other.pending_);
    knows_length_ = other.knows_length_;
    flushed_ = other.flushed_;
  }
  return *this;
}

bool TextWriter::open(const char* name, Create create) {
  close();
  name_ = name;
  error_ = 0;
  return adopt(open_for_writing(name, create, &error_));
}

bool TextWriter::open_to_replace(const char* name) {
  close();
  name_ = name;
  error_ = 0;
  return adopt(open_for_replacing(name, &error_));
}

bool TextWriter::adopt(FileHandle file) {
  pending_.clear();
  // An opened file's length counts as unknown until `make_empty`, so until then a failed write is
  // never cut back.
  knows_length_ = false;
  file_ = file;
  owns_file_ = file_ != kNoFile;
  return owns_file_;
}

bool TextWriter::make_empty() {
  if (error_ != 0) return false;
  // A device or a pipe has no contents to empty, nor a length to cut back.
  FileIdentity identity;
  if (!identity_of_file(file_, &identity, &error_)) return fail(error_);
  // Devices and pipes keep `knows_length_` false, so `hand_over` never truncates them.
  if (identity.kind != FileIdentity::Kind::kRegular) return true;
  if (!truncate_file(file_, 0, &error_)) return false;
  knows_length_ = true;
  flushed_ = 0;
  return true;
}

bool TextWriter::fail(SystemError error) {
  error_ = error;
  pending_.clear();
  return false;
}

void TextWriter::write(std::string_view bytes) {
  if (error_ != 0) return;
  while (!bytes.empty()) {
    const std::size_t lf = bytes.find('\n');
    if (lf == std::string_view::npos) {
      pending_.append(bytes);
      break;
    }
    pending_.append(bytes.data(), lf);
    // For example, "a\nb" leaves "a\r\nb" pending.
    pending_.append("\r\n");
    bytes.remove_prefix(lf + 1);
  }
  if (pending_.size() >= kFlushThreshold) flush();
}

bool TextWriter::write_line(std::string_view line) {
  if (error_ != 0) return false;
  pending_.append(line);
  pending_.append("\r\n");
  return flush();
}

bool TextWriter::write_encoded_line(std::string_view line_and_crlf) {
  if (error_ != 0) return false;
  // Pending bytes must reach the file before this line, so both go out in one call; only with
  // nothing pending is the caller's memory written directly.
  if (!pending_.empty()) {
    pending_.append(line_and_crlf);
    return flush();
  }
  if (file_ == kNoFile) return false;
  return hand_over(line_and_crlf.data(), line_and_crlf.size());
}

bool TextWriter::flush() {
  if (error_ != 0) return false;
  if (file_ == kNoFile) return false;
  if (!hand_over(pending_.data(), pending_.size())) return false;
  pending_.clear();
  return true;
}

bool TextWriter::hand_over(const char* bytes, std::size_t size) {
  SystemError error = 0;
  const std::size_t written = write_file(file_, bytes, size, &error);
  if (written == size) {
    flushed_ += written;
    return true;
  }
  // Part of the bytes may have reached the file: cut it back to where the
  // last complete flush left it, so that it ends with a whole line.
  if (written > 0 && knows_length_) {
    SystemError ignored = 0;
    // For example, with `flushed_` 1000, a 50-byte write that stops after 20 bytes leaves a file
    // cut back to 1000. A failed cut is ignored: the write's error is the one kept.
    truncate_file(file_, flushed_, &ignored);
  }
  return fail(error);
}

bool TextWriter::close() {
  // With no file, the result only tells whether a failure was kept.
  if (file_ == kNoFile) return error_ == 0;
  const bool flushed = flush();
  const FileHandle file = std::exchange(file_, kNoFile);
  // Standard output and borrowed handles are flushed but stay open.
  if (!std::exchange(owns_file_, false)) return flushed;
  SystemError error = 0;
  // A close failure is recorded only when the flush succeeded, so `error_` keeps the first
  // failure.
  if (!close_file(file, &error) && flushed) return fail(error);
  return flushed;
}
