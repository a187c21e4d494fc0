#include "text_files/text_writer.h"

#include <utility>

namespace {

// Beyond this many pending bytes a write hands them on by itself, so that a
// caller that never flushes still writes in bounded memory.
constexpr std::size_t kFlushThreshold = 64 * 1024;

}  // namespace

TextWriter TextWriter::standard_output(FileHandle file) {
  return TextWriter(file, "standard output");
}

TextWriter::~TextWriter() {
  if (!replacement_path_.empty()) discard_replacement();
  close();
}

TextWriter::TextWriter(TextWriter&& other) noexcept
    : file_(std::exchange(other.file_, kNoFile)),
      owns_file_(std::exchange(other.owns_file_, false)),
      error_(other.error_),
      name_(std::move(other.name_)),
      pending_(std::move(other.pending_)),
      knows_length_(other.knows_length_),
      flushed_(other.flushed_),
      replacement_path_(std::exchange(other.replacement_path_, {})),
      replaced_path_(std::move(other.replaced_path_)) {}

bool TextWriter::open(const char* name) {
  close();
  name_ = name;
  error_ = 0;
  pending_.clear();
  knows_length_ = false;
  file_ = open_for_writing(name, &error_);
  owns_file_ = file_ != kNoFile;
  return owns_file_;
}

bool TextWriter::make_empty() {
  if (error_ != 0) return false;
  // A device or a pipe has no contents to empty, nor a length to cut back.
  if (!identity().regular) return true;
  if (!truncate_file(file_, 0, &error_)) return false;
  knows_length_ = true;
  flushed_ = 0;
  return true;
}

bool TextWriter::open_replacement(const char* name, FileHandle original) {
  close();
  name_ = name;
  error_ = 0;
  pending_.clear();
  file_ = create_replacement_for(name, &replacement_path_, &replaced_path_,
                                 &error_);
  if (file_ == kNoFile) {
    replacement_path_.clear();
    return false;
  }
  owns_file_ = true;
  knows_length_ = true;
  flushed_ = 0;
  if (!copy_permissions(original, file_, &error_)) {
    discard_replacement();
    return false;
  }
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
    truncate_file(file_, flushed_, &ignored);
  }
  return fail(error);
}

bool TextWriter::close() {
  if (file_ == kNoFile) return error_ == 0;
  const bool flushed = flush();
  if (!replacement_path_.empty()) return flushed && finish_replacement();
  const FileHandle file = std::exchange(file_, kNoFile);
  if (!std::exchange(owns_file_, false)) return flushed;
  SystemError error = 0;
  if (!close_file(file, &error) && flushed) return fail(error);
  return flushed;
}

// The old file is the only copy of what the new one replaces until the
// rename: the new contents must be on the device before it happens.
bool TextWriter::finish_replacement() {
  SystemError error = 0;
  const FileHandle file = std::exchange(file_, kNoFile);
  owns_file_ = false;
  const bool synced = sync_file(file, &error);
  const bool closed = close_file(file, &error);
  if (!synced || !closed || !replace_file(replacement_path_.c_str(),
                                          replaced_path_.c_str(), &error)) {
    discard_replacement();
    return fail(error);
  }
  replacement_path_.clear();
  return true;
}

void TextWriter::discard_replacement() {
  if (file_ != kNoFile) {
    SystemError ignored = 0;
    close_file(std::exchange(file_, kNoFile), &ignored);
    owns_file_ = false;
  }
  remove_file(replacement_path_.c_str());
  replacement_path_.clear();
}
