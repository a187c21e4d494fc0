#include "run.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "blank_line/blank_line.h"
#include "line_set.h"
#include "text_files/text_reader.h"
#include "text_files/text_writer.h"

namespace {

constexpr char kInputName[] = "infile.euc";
constexpr char kDuplicatesName[] = "duplicates.euc";
constexpr char kOutputName[] = "outfile.euc";
constexpr char kStandardOutputName[] = "standard output";
// A line holds at most kLineCapacity - 1 bytes; the last place is the NUL's.
constexpr std::size_t kLineCapacity = 1024;

constexpr int kSuccess = 0;
constexpr int kFailure = 1;

// Ends the run with exit status 1 and the message "dedupe: <message>".
struct Failure {
  std::string message;
};

[[noreturn]] void fail(std::string_view file, std::string_view reason) {
  throw Failure{std::string(file) + ": " + std::string(reason)};
}

[[noreturn]] void fail(const TextWriter& file) {
  fail(file.name(), error_text(file.error()));
}

// Writes one line and hands it to the system at once, so that the file holds
// every line written so far; a write that fails ends the run.
void write_line(TextWriter& file, std::string_view line) {
  if (!file.write_line(line)) fail(file);
}

void close_or_fail(TextWriter& file) {
  if (!file.close()) fail(file);
}

// Emptying `name` must never destroy `other_name`, the file it would then
// be: refuse, so that nothing is lost.
void refuse_same_file(const char* name, const FileIdentity& identity,
                      const char* other_name, const FileIdentity& other) {
  if (identity.is_same_regular_file(other)) {
    fail(name, std::string("is the same file as ") + other_name);
  }
}

// The run's files as their names stand before anything is created or
// changed: standard output must be none of them, and no output may be the
// input or the other output. The same checks run again on each output once
// it is open, before it is emptied, so that a rename in between changes
// nothing.
void refuse_aliases(const FileIdentity& console) {
  const FileIdentity input = identity_of_name(kInputName);
  const FileIdentity duplicates = identity_of_name(kDuplicatesName);
  const FileIdentity output = identity_of_name(kOutputName);
  refuse_same_file(kStandardOutputName, console, kInputName, input);
  refuse_same_file(kStandardOutputName, console, kDuplicatesName, duplicates);
  refuse_same_file(kStandardOutputName, console, kOutputName, output);
  refuse_same_file(kDuplicatesName, duplicates, kInputName, input);
  refuse_same_file(kOutputName, output, kDuplicatesName, duplicates);
}

// Lines are handled in batches, so that the set can fetch the memory of many
// lookups at once. A batch only takes a further line while the reader holds
// it in memory already: a repetition is logged before the run ever waits for
// more input, as if lines were handled one by one.
constexpr std::size_t kBatchLines = 64;

enum class Read { kLine, kEnd, kTooLong, kError };

Read read_one(TextReader& input, char* line) {
  read_line(input, line, kLineCapacity, '\n');
  if (input.read_error() != 0) return Read::kError;
  if (input.failed()) return input.at_end() ? Read::kEnd : Read::kTooLong;
  return Read::kLine;
}

// Reads the input to its end. Every non-blank line is counted and offered to
// `unique_lines`; a line that was there already goes to `duplicates` at once.
// Returns the number of non-blank lines.
std::int64_t collect(TextReader& input, TextWriter& duplicates,
                     LineSet& unique_lines) {
  // On the heap: the run must work with a small stack.
  const std::unique_ptr<char[]> buffers(new char[kBatchLines * kLineCapacity]);
  std::int64_t lines_in = 0;
  std::int64_t lines_read = 0;  // blank ones too: messages number lines so
  for (;;) {
    std::string_view keys[kBatchLines];
    std::size_t count = 0;
    Read read = Read::kLine;
    for (std::size_t taken = 0; taken < kBatchLines; ++taken) {
      if (taken > 0 && input.buffered() < kLineCapacity) break;
      char* line = &buffers[taken * kLineCapacity];
      read = read_one(input, line);
      if (read != Read::kLine) break;
      ++lines_read;
      if (is_blank_line(line)) continue;
      keys[count++] = {line, std::strlen(line)};  // NUL cuts
    }
    bool was_new[kBatchLines];
    unique_lines.insert_all({keys, count}, was_new);
    lines_in += count;
    for (std::size_t i = 0; i < count; ++i) {
      if (!was_new[i]) write_line(duplicates, keys[i]);
    }
    if (read == Read::kEnd) return lines_in;
    if (read == Read::kError) {
      fail(kInputName, error_text(input.read_error()));
    }
    if (read == Read::kTooLong) {
      fail(kInputName, "line " + std::to_string(lines_read + 1) +
                           " is longer than " +
                           std::to_string(kLineCapacity - 1) + " bytes");
    }
  }
}

void print_summary(TextWriter& console, std::int64_t lines_in,
                   std::size_t lines_out) {
  write_line(console, "");
  write_line(console, "Lines In: " + std::to_string(lines_in));
  write_line(console, "Lines Out: " + std::to_string(lines_out));
  write_line(console, "");
}

// Opens an output without emptying it, refuses it when it is a file the
// run still needs, and returns false (a silent failure) when it cannot be
// opened.
bool open_output(TextWriter& file, const char* name, const FileIdentity& console,
                 const char* other_name, const FileIdentity& other) {
  if (!file.open(name)) return false;
  refuse_same_file(kStandardOutputName, console, name, file.identity());
  refuse_same_file(name, file.identity(), other_name, other);
  return true;
}

void write_lines(TextWriter& file, const std::vector<LineSet::SortedLine>& lines) {
  for (const LineSet::SortedLine& entry : lines) write_line(file, entry.line());
}

// The sorted lines go to `output`, which is open but not yet emptied. When
// it is the input itself, its old contents are the only copy of the lines:
// the result is written beside it and takes its place only once complete.
void write_sorted(TextWriter& output, const FileIdentity& input,
                  const std::vector<LineSet::SortedLine>& in_order) {
  if (!output.identity().is_same_regular_file(input)) {
    if (!output.make_empty()) fail(output);
    write_lines(output, in_order);
    return;
  }
  TextWriter replacement;
  if (!replacement.open_replacement(kOutputName, output.handle())) fail(replacement);
  write_lines(replacement, in_order);
  close_or_fail(replacement);
}

// The whole run. A file that cannot be opened ends it silently with status
// 1; every other failure throws.
int dedupe(TextWriter& console, const HashSecret& secret) {
  const FileIdentity console_file = console.identity();
  refuse_aliases(console_file);
  TextReader input;
  if (!input.open(kInputName)) return kFailure;
  const FileIdentity input_file = input.identity();
  refuse_same_file(kStandardOutputName, console_file, kInputName, input_file);
  TextWriter duplicates;
  if (!open_output(duplicates, kDuplicatesName, console_file, kInputName, input_file)) {
    return kFailure;
  }
  if (!duplicates.make_empty()) fail(duplicates);

  LineSet unique_lines(secret);
  const std::int64_t lines_in = collect(input, duplicates, unique_lines);
  input.close();  // everything is read: a failed close loses nothing
  const std::vector<LineSet::SortedLine> in_order = unique_lines.sorted();

  TextWriter output;
  if (!open_output(output, kOutputName, console_file, kDuplicatesName,
                   duplicates.identity())) {
    return kFailure;
  }
  write_sorted(output, input_file, in_order);
  close_or_fail(output);
  close_or_fail(duplicates);
  print_summary(console, lines_in, in_order.size());
  return kSuccess;
}

// One line on standard error, in a single write so that it is never split,
// and without allocating, since memory may have run out.
void report(FileHandle standard_error, std::string_view message) {
  char line[1024] = "dedupe: ";
  std::size_t size = std::strlen(line);
  const std::size_t room = sizeof line - size - 1;
  message = message.substr(0, room);
  std::memcpy(line + size, message.data(), message.size());
  size += message.size();
  line[size++] = '\n';
  SystemError ignored = 0;
  write_file(standard_error, line, size, &ignored);
}

}  // namespace

int run_dedupe(FileHandle standard_output, FileHandle standard_error) {
  return run_dedupe(standard_output, standard_error, HashSecret::random());
}

int run_dedupe(FileHandle standard_output, FileHandle standard_error,
               const HashSecret& secret) {
  TextWriter console = TextWriter::standard_output(standard_output);
  try {
    return dedupe(console, secret);
  } catch (const Failure& failure) {
    report(standard_error, failure.message);
  } catch (const std::bad_alloc&) {
    report(standard_error, "out of memory");
  }
  return kFailure;
}
