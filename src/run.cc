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
#include "short_bytes.h"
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
// lookups at once. The reader hands out only lines it holds in memory
// already: a repetition is logged before the run ever waits for more input,
// as if lines were handled one by one.
constexpr std::size_t kBatchLines = 64;

// A NUL ends a line: only the bytes before it count. The reader tells when
// no line in memory holds one, which is nearly always, so the search is rare.
std::string_view cut_at_nul(std::string_view line, bool may_hold_nul) {
  if (!may_hold_nul) return line;
  return line.substr(0, line.find('\0'));
}

// A repeated line whose bytes in the reader's memory already end in CR LF
// is written from there as it stands: no copy, and the bytes are the same.
void log_repeat(TextWriter& duplicates, const TextReader::Line& read,
                std::string_view line) {
  const bool as_read = read.crlf && line.size() == read.bytes.size();
  const bool written =
      as_read ? duplicates.write_encoded_line({line.data(), line.size() + 2})
              : duplicates.write_line(line);
  if (!written) fail(duplicates);
}

// Reads the input to its end. Every non-blank line is counted and offered to
// `unique_lines`; a line that was there already goes to `duplicates` at once.
// Returns the number of non-blank lines.
std::int64_t collect(TextReader& input, TextWriter& duplicates,
                     LineSet& unique_lines) {
  std::int64_t lines_in = 0;
  std::int64_t lines_read = 0;  // blank ones too: messages number lines so
  // Made once: as arrays of views they would be cleared on every batch.
  TextReader::Line read[kBatchLines];
  std::string_view keys[kBatchLines];
  for (;;) {
    TextReader::Lines status;
    const std::size_t n = input.next_lines(read, kBatchLines, kLineCapacity - 1, &status);
    std::uint8_t from[kBatchLines];  // which line read each key is
    std::size_t count = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const std::string_view line = cut_at_nul(read[i].bytes, input.may_hold_nul());
      if (is_blank_line(line)) continue;
      keys[count] = line;
      from[count++] = static_cast<std::uint8_t>(i);
    }
    lines_read += n;
    bool was_new[kBatchLines];
    unique_lines.insert_all({keys, count}, was_new);
    lines_in += count;
    // The repeats are listed first, without a branch on each line: whether
    // a line is new is a branch no predictor can guess.
    std::uint8_t repeats[kBatchLines];
    std::size_t repeat_count = 0;
    for (std::size_t i = 0; i < count; ++i) {
      repeats[repeat_count] = static_cast<std::uint8_t>(i);
      repeat_count += !was_new[i];
    }
    for (std::size_t r = 0; r < repeat_count; ++r) {
      const std::size_t i = repeats[r];
      log_repeat(duplicates, read[from[i]], keys[i]);
    }
    switch (status) {
      case TextReader::Lines::kSome:
        break;
      case TextReader::Lines::kEnd:
        return lines_in;
      case TextReader::Lines::kError:
        fail(kInputName, error_text(input.read_error()));
      case TextReader::Lines::kTooLong:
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
  const FileIdentity opened = file.identity();
  refuse_same_file(kStandardOutputName, console, name, opened);
  refuse_same_file(name, opened, other_name, other);
  return true;
}

// The sorted lines lie scattered over the set's memory, and the kernel's copy
// of each one from there missed the cache every time. They are first copied,
// CR LF included, into one contiguous stretch of about 64 KiB, their fetches
// started 64 lines ahead, and then handed over from there, still one write
// call per line. (16 lines ahead left this step 8 ms slower on the 10M
// corpus, perf.)
void write_lines(TextWriter& file, const LineSet::SortedLines& lines) {
  constexpr std::size_t kStageBytes = 64 * 1024;
  constexpr std::size_t kFetchAhead = 64;
  const std::unique_ptr<char[]> stage(new char[kStageBytes]);
  std::vector<std::uint32_t> ends;  // of each staged line
  ends.reserve(kStageBytes / 3);
  for (std::size_t next = 0; next < lines.size();) {
    std::size_t used = 0;
    ends.clear();
    for (; next < lines.size(); ++next) {
      if (next + kFetchAhead < lines.size()) {
        __builtin_prefetch(lines[next + kFetchAhead].record);
      }
      const std::string_view line = lines[next].line();
      if (used + line.size() + 2 > kStageBytes) break;
      copy_bytes(&stage[used], line.data(), line.size());
      std::memcpy(&stage[used + line.size()], "\r\n", 2);
      used += line.size() + 2;
      ends.push_back(static_cast<std::uint32_t>(used));
    }
    std::size_t start = 0;
    for (const std::uint32_t end : ends) {
      if (!file.write_encoded_line({&stage[start], end - start})) fail(file);
      start = end;
    }
  }
}

// The sorted lines go to `output`, which is open but not yet emptied. When
// it is the input itself, its old contents are the only copy of the lines:
// the result is written beside it and takes its place only once complete.
void write_sorted(TextWriter& output, const FileIdentity& input,
                  const LineSet::SortedLines& in_order) {
  if (!output.identity().is_same_regular_file(input)) {
    if (!output.make_empty()) fail(output);
    write_lines(output, in_order);
    return;
  }
  TextWriter replacement;
  if (!replacement.open_replacement(kOutputName, output.handle())) fail(replacement);
  write_lines(replacement, in_order);
  // Windows renames no file over one that is open, so the old file is let go
  // first; nothing was written to it.
  close_or_fail(output);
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
  const LineSet::SortedLines in_order = unique_lines.sorted();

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
