#ifndef DEDUPE_TEXT_FILES_TEXT_WRITER_H_
#define DEDUPE_TEXT_FILES_TEXT_WRITER_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/platform.h"

// An output text file, or standard output, encoded on the way out: every LF
// becomes CR LF, every other byte is written unchanged. Bytes collect in
// memory until `flush`, which hands them to the system in one write call, so
// a line written and then flushed reaches the file whole.
//
// The first failed write puts the writer into a failed state that nothing
// clears: later writes and flushes do nothing and report failure, and
// `error()` keeps the system's code of the first failure. A file the writer
// opened is then cut back to the end of its last complete flush, so a full
// disk or a size limit never leaves half a line behind.
class TextWriter {
 public:
  // A writer on standard output, which is always open and which `close`
  // leaves open. It is never cut back: others may be writing to it too.
  static TextWriter standard_output(FileHandle file);

  // A writer on a file that the caller opened, empty, and keeps: `close`
  // flushes but leaves the file open.
  static TextWriter borrowing(FileHandle file, std::string name);

  TextWriter() = default;
  ~TextWriter();
  TextWriter(const TextWriter&) = delete;
  TextWriter& operator=(const TextWriter&) = delete;
  TextWriter(TextWriter&& other) noexcept;
  TextWriter& operator=(TextWriter&& other) noexcept;

  // Opens the file for writing, creating it when it is missing (unless
  // `create` says no), but keeps what it holds until `make_empty`, so that
  // the caller can first make sure it is not a file the run still needs.
  // Fails (with `error()` set) when the file cannot be written, or grants
  // write access to nobody.
  bool open(const char* name, Create create = Create::kYes);
  // Opens an existing file that the run will replace with another and never
  // write (`open_for_replacing`); only its handle and name are used.
  bool open_to_replace(const char* name);
  // Empties the file opened by `open`.
  bool make_empty();

  void write(std::string_view bytes);
  void write_line_end() { write("\n"); }
  // Writes `line` (which holds no LF: a line never does) and a line end, and
  // flushes them in one write call. False after any failure.
  bool write_line(std::string_view line);
  // Hands `line_and_crlf` (one line, already ending in CR LF) to the system
  // in one write call, straight from the caller's memory; what `write_line`
  // does for a line that needs no encoding, without copying it first.
  // False after any failure.
  bool write_encoded_line(std::string_view line_and_crlf);
  // Hands everything written so far to the system; false after any failure.
  bool flush();
  // Flushes, then releases the file; false when any step fails.
  bool close();

  SystemError error() const { return error_; }
  // The name for messages: the file name, or "standard output".
  const std::string& name() const { return name_; }
  FileHandle handle() const { return file_; }

 private:
  TextWriter(FileHandle file, std::string name)
      : file_(file), name_(std::move(name)) {}
  bool adopt(FileHandle file);
  bool fail(SystemError error);
  // One write call of `bytes`, cutting a file back to whole lines if it fails.
  bool hand_over(const char* bytes, std::size_t size);

  FileHandle file_ = kNoFile;
  bool owns_file_ = false;
  SystemError error_ = 0;
  std::string name_;
  std::string pending_;  // encoded bytes not yet handed to the system
  // Bytes in the file after the last complete flush, where a failed flush
  // cuts it back to; only known for a file the writer emptied or created.
  bool knows_length_ = false;
  std::uint64_t flushed_ = 0;
};

#endif  // DEDUPE_TEXT_FILES_TEXT_WRITER_H_
