#include "run.h"

#include <cstdint>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "blank_line/blank_line.h"
#include "file_aliases.h"
#include "in_place/content_digest.h"
#include "in_place/input_lease.h"
#include "in_place/replacement.h"
#include "line_set.h"
#include "line_stage.h"
#include "messages/messages.h"
#include "run_failure.h"
#include "text_files/text_reader.h"
#include "text_files/text_writer.h"

std::string message_line(std::string_view file, std::string_view reason) {
  return std::string(translated(file)) + ": " + std::string(reason);
}

void fail(std::string_view file, std::string_view reason) {
  throw Failure{{message_line(file, reason)}};
}

namespace {

// The run's own ways to fail, beside the one for a name and a reason.
using ::fail;

// A line holds at most kLineCapacity - 1 bytes; the last place is the NUL's.
constexpr std::size_t kLineCapacity = 1024;

constexpr int kSuccess = 0;
constexpr int kFailure = 1;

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

// Lines are handled in batches, so that the set can fetch the memory of many
// lookups at once. The reader hands out only lines it holds in memory
// already: a repetition is logged before the run ever waits for more input,
// as if lines were handled one by one.
constexpr std::size_t kBatchLines = 64;

// One batch of lines as read, and the keys the set is asked about: the
// non-blank lines, each cut at its first NUL.
struct Batch {
  TextReader::Line lines[kBatchLines];
  std::size_t size = 0;
  std::string_view keys[kBatchLines];
  std::uint8_t line_of_key[kBatchLines];
  std::size_t key_count = 0;
  bool was_new[kBatchLines];
};

// A NUL ends a line: only the bytes before it count. The reader tells when
// no line in memory holds one, which is nearly always, so the search is rare.
std::string_view cut_at_nul(std::string_view line, bool may_hold_nul) {
  if (!may_hold_nul) return line;
  return line.substr(0, line.find('\0'));
}

void gather_keys(Batch& batch, bool may_hold_nul) {
  batch.key_count = 0;
  for (std::size_t i = 0; i < batch.size; ++i) {
    const std::string_view line = cut_at_nul(batch.lines[i].bytes, may_hold_nul);
    if (is_blank_line(line)) continue;
    batch.keys[batch.key_count] = line;
    batch.line_of_key[batch.key_count++] = static_cast<std::uint8_t>(i);
  }
}

// The keys that were not new, listed without a branch on each: whether a
// line is new is a branch no predictor can guess.
std::size_t list_repeats(const Batch& batch, std::uint8_t* repeats) {
  std::size_t count = 0;
  for (std::size_t key = 0; key < batch.key_count; ++key) {
    repeats[count] = static_cast<std::uint8_t>(key);
    count += !batch.was_new[key];
  }
  return count;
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

// Writes the batch's repeated lines to `duplicates`, in input order.
void log_repeats(TextWriter& duplicates, const Batch& batch) {
  std::uint8_t repeats[kBatchLines];
  const std::size_t count = list_repeats(batch, repeats);
  for (std::size_t r = 0; r < count; ++r) {
    const std::size_t key = repeats[r];
    log_repeat(duplicates, batch.lines[batch.line_of_key[key]], batch.keys[key]);
  }
}

// A file sorted onto itself keeps only what its lines carry. A NUL cuts a
// line, so the bytes after it would be gone; a file full of them is likely
// not 8-bit text at all (UTF-16 holds one in nearly every character).
void refuse_nul(const Batch& batch, std::int64_t lines_before) {
  for (std::size_t i = 0; i < batch.size; ++i) {
    if (batch.lines[i].bytes.find('\0') == std::string_view::npos) continue;
    const std::string line = std::to_string(lines_before + static_cast<std::int64_t>(i) + 1);
    fail(kInputName,
         format_message(translated(N_("line %s holds a NUL byte: the file may not be 8-bit text "
                                      "(UTF-16, for example), and sorted onto itself it would "
                                      "lose the bytes after it")),
                        {line}));
  }
}

// Likewise what follows the 0x1A that ends the data: the text of a second
// file joined to the first, say.
void refuse_data_after_end(TextReader& input) {
  switch (input.read_tail()) {
    case TextReader::Tail::kNone:
      return;
    case TextReader::Tail::kData:
      fail(kInputName, translated(N_("holds data after the byte 0x1A that ends its text, which "
                                     "sorted onto itself it would lose")));
    case TextReader::Tail::kError:
      fail(kInputName, error_text(input.read_error()));
  }
}

// Reads the input to its end. Every non-blank line is counted and offered to
// `unique_lines`; a line that was there already goes to `duplicates` at once.
// Returns the number of non-blank lines. Sorted `onto_itself`, the input
// must hold nothing its lines do not carry.
std::int64_t collect(TextReader& input, TextWriter& duplicates, LineSet& unique_lines,
                     bool onto_itself) {
  std::int64_t lines_in = 0;
  std::int64_t lines_read = 0;  // blank ones too: messages number lines so
  Batch batch;  // made once: its arrays of views would be cleared every time
  for (;;) {
    TextReader::Lines status;
    batch.size = input.next_lines(batch.lines, kBatchLines, kLineCapacity - 1, &status);
    if (onto_itself && input.may_hold_nul()) refuse_nul(batch, lines_read);
    gather_keys(batch, input.may_hold_nul());
    unique_lines.insert_all({batch.keys, batch.key_count}, batch.was_new);
    log_repeats(duplicates, batch);
    lines_read += static_cast<std::int64_t>(batch.size);
    lines_in += static_cast<std::int64_t>(batch.key_count);
    switch (status) {
      case TextReader::Lines::kSome:
        break;
      case TextReader::Lines::kEnd:
        if (onto_itself) refuse_data_after_end(input);
        return lines_in;
      case TextReader::Lines::kError:
        fail(kInputName, error_text(input.read_error()));
      case TextReader::Lines::kTooLong:
        fail(kInputName, format_message(translated(N_("line %s is longer than %s bytes")),
                                        {std::to_string(lines_read + 1),
                                         std::to_string(kLineCapacity - 1)}));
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

constexpr char kInUseByAnotherRun[] = N_("in use by another run");

// Two runs writing one file would mix their lines: an output that holds
// data is this run's alone until it ends, or the run stops before it changes
// it. A terminal, a pipe or /dev/null can be shared.
void claim(const TextWriter& file, const FileIdentity& identity) {
  if (!identity.holds_data()) return;
  SystemError error = 0;
  switch (lock_for_run(file.handle(), &error)) {
    case RunLock::kHeld:
      return;
    case RunLock::kInUse:
      fail(file.name(), translated(kInUseByAnotherRun));
    case RunLock::kFailed:
      fail(file.name(), error_text(error));
  }
}

// Checks an output just opened, before anything is written to it: refuses
// it when it is a file the run still needs or another run is writing.
// Returns which file it is.
FileIdentity check_output(const TextWriter& file, const FileIdentity& console,
                          const char* other_name, const FileIdentity& other) {
  const char* name = file.name().c_str();
  const FileIdentity opened = identify(name, file.handle());
  refuse_same_file(kStandardOutputName, console, name, opened);
  refuse_same_file(name, opened, other_name, other);
  claim(file, opened);
  return opened;
}

// Opens `outfile.euc` without emptying it, and checks it as `check_output`
// does; false (a silent failure) when it cannot be opened. Sorted onto
// itself, it is opened for reading only, never created: a file removed
// meanwhile stays removed, and the run says so.
bool open_outfile(TextWriter& output, bool onto_itself, const FileIdentity& console,
                  const FileIdentity& duplicates, FileIdentity* opened) {
  if (onto_itself ? output.open_to_replace(kOutputName) : output.open(kOutputName)) {
    *opened = check_output(output, console, kDuplicatesName, duplicates);
    return true;
  }
  if (onto_itself && identify_target(kOutputName).kind == FileIdentity::Kind::kNone) {
    fail(kInputName, translated(kChangedDuringTheRun));
  }
  return false;
}

// Sorted onto itself, the input must have no other writer until its place
// is settled: one that has it open now stops the run, before it starts when
// it is the input's handle, before it writes a result when it is the
// output's (by another name: a file system may see that as another file).
void guard(InputLease& lease, const char* name, FileHandle file) {
  switch (lease.take(file)) {
    case InputLease::Outcome::kHeld:
    case InputLease::Outcome::kNone:
      return;
    case InputLease::Outcome::kWriterPresent:
      fail(name, translated(N_("open for writing by another program")));
    case InputLease::Outcome::kInUseByAnotherRun:
      fail(name, translated(kInUseByAnotherRun));
  }
}

void write_lines(TextWriter& file, const SortedLines& lines, LineStage& stage) {
  for (std::size_t next = 0; next < lines.size();) {
    next = stage.fill(lines, next);
    if (!stage.write(file)) fail(file);
  }
}

[[noreturn]] void fail(const Replacement& replacement) {
  Failure failure;
  for (const Replacement::Problem& problem : replacement.problems()) {
    failure.lines.push_back(message_line(problem.name, problem.reason));
  }
  throw failure;
}

// The sorted lines go to `output`, open but not yet emptied. When it is the
// input itself, its old contents are the only copy of the lines: they are
// replaced only by a complete result, which `replacement` holds, locked,
// until the run ends, and only once the input is proven to hold still the
// bytes that `input.digest` was made of, with no other writer meanwhile.
void write_sorted(TextWriter& output, const FileIdentity& opened, const ReadInput& input,
                  const FileIdentity& input_file, const SortedLines& in_order,
                  Replacement& replacement) {
  LineStage stage;
  const bool onto_itself = input.digest != nullptr;
  if (!opened.is_same_file(input_file) && !onto_itself) {
    if (!output.make_empty()) fail(output);
    write_lines(output, in_order, stage);
    if (!output.flush()) fail(output);
    return;
  }
  // `outfile.euc` became the input during the run, when the run kept no
  // proof of what it read, or led elsewhere when it was to sort the input
  // onto itself: the run does not guess.
  if (!opened.is_same_file(input_file) || !onto_itself) {
    fail(kOutputName, translated(kChangedDuringTheRun));
  }
  refuse_device_in_place(opened, input_file);
  if (!replacement.open(kOutputName, std::move(output))) fail(replacement);
  write_lines(replacement.lines(), in_order, stage);
  if (!replacement.commit(input)) fail(replacement);
}

// The whole run. A file that cannot be opened ends it silently with status
// 1; every other failure throws.
int dedupe(TextWriter& console, const HashSecret& secret) {
  const FileIdentity console_file = identify(kStandardOutputName, console.handle());
  refuse_aliases(console_file);
  // Open until the run ends: every identity compared with it stays its own.
  TextReader input;
  if (!input.open(kInputName)) return kFailure;
  const FileIdentity input_file = identify(kInputName, input.handle());
  refuse_same_file(kStandardOutputName, console_file, kInputName, input_file);
  const bool onto_itself = sorts_onto_input(input_file);
  ContentDigest digest(secret);
  InputLease lease;
  if (onto_itself) {
    guard(lease, kInputName, input.handle());
    input.keep_digest(&digest);
  }
  TextWriter duplicates;
  if (!duplicates.open(kDuplicatesName)) return kFailure;
  const FileIdentity duplicates_file =
      check_output(duplicates, console_file, kInputName, input_file);
  if (!duplicates.make_empty()) fail(duplicates);

  LineSet unique_lines(secret);
  const std::int64_t lines_in = collect(input, duplicates, unique_lines, onto_itself);
  const LineSet::SortedLines in_order = unique_lines.sorted();

  TextWriter output;
  FileIdentity output_file;
  if (!open_outfile(output, onto_itself, console_file, duplicates_file, &output_file)) {
    return kFailure;
  }
  refuse_changed_input(output_file, input_file);
  if (onto_itself && output_file.is_same_file(input_file)) {
    // A writer that came while the input was read has changed it.
    if (lease.broken()) fail(kInputName, translated(kChangedDuringTheRun));
    guard(lease, kOutputName, output.handle());
  }
  // The file as the output's open left it: opening it may move its times (a
  // file of a lower layer is copied up), and the run's own opens are no
  // change.
  const ReadInput read = {kInputName, input.handle(), output_file, input_file.links,
                          onto_itself ? &digest : nullptr, &lease};
  Replacement replacement;
  write_sorted(output, output_file, read, input_file, in_order, replacement);
  lease.release();  // the place is settled
  close_or_fail(output);
  close_or_fail(duplicates);
  print_summary(console, lines_in, in_order.size());
  input.close();  // read and compared: a failed close loses nothing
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
  write_message(standard_error, {line, size});
}

}  // namespace

int run_dedupe(FileHandle standard_output, FileHandle standard_error) {
  HashSecret secret;
  SystemError error = 0;
  if (!HashSecret::random(&secret, &error)) {
    report(standard_error, std::string(translated(N_("random source"))) + ": " +
                               error_text(error));
    return kFailure;
  }
  return run_dedupe(standard_output, standard_error, secret);
}

int run_dedupe(FileHandle standard_output, FileHandle standard_error,
               const HashSecret& secret) {
  TextWriter console = TextWriter::standard_output(standard_output);
  try {
    return dedupe(console, secret);
  } catch (const Failure& failure) {
    for (const std::string& line : failure.lines) report(standard_error, line);
  } catch (const std::bad_alloc&) {
    report(standard_error, translated(N_("out of memory")));
  } catch (const std::exception& unexpected) {
    // Whatever else a library call throws ends the run as a failure does:
    // with a message, and with the files the run was making removed.
    report(standard_error, unexpected.what());
  }
  return kFailure;
}
