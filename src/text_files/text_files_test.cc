// The reader and the writer on real files, on every platform. What only a
// POSIX system can do to them (devices, /proc, permission bits, file size
// limits, symbolic links) is tested in text_files_posix_test.cc.
#include "text_files/text_files_test.h"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "text_files/text_reader.h"
#include "text_files/text_writer.h"

namespace {

namespace fs = std::filesystem;

// The system's code for a file that may not be written.
#ifdef _WIN32
constexpr SystemError kAccessDenied = 5;  // ERROR_ACCESS_DENIED
#else
constexpr SystemError kAccessDenied = EACCES;
#endif

// What one read_line call gave back.
struct Read {
  std::string line;  // the stored bytes, NULs included
  bool end;
  bool fail;
  bool operator==(const Read&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Read& r) {
  return os << testing::PrintToString(r.line) << (r.end ? " end" : "")
            << (r.fail ? " fail" : "");
}

Read read_one(TextReader& reader, std::size_t capacity) {
  std::vector<char> buffer(capacity + 1, 'X');
  const std::size_t n = read_line(reader, buffer.data(), capacity, '\n');
  EXPECT_EQ(buffer[n], '\0') << "a NUL must follow the stored bytes";
  return {std::string(buffer.data(), n), reader.at_end(), reader.failed()};
}

// Reads until a flag is set, plus one more read to see the sticky flags.
std::vector<Read> read_all(TextReader& reader, std::size_t capacity) {
  std::vector<Read> reads;
  do {
    reads.push_back(read_one(reader, capacity));
  } while (!reader.at_end() && !reader.failed() && reads.size() < 100000);
  reads.push_back(read_one(reader, capacity));
  return reads;
}

struct ReadCase {
  const char* name;
  std::string bytes;
  std::vector<Read> reads;  // every read until a flag is set, then one more
};

const std::string k1023(1023, 'x');

const ReadCase kReadCases[] = {
    {"terminated_line", "abc\r\n",
     {{"abc", false, false}, {"", true, true}, {"", true, true}}},
    {"empty_line", "\r\n", {{"", false, false}, {"", true, true}, {"", true, true}}},
    {"unterminated_line", "abc", {{"abc", true, false}, {"", true, true}}},
    {"empty_file", "", {{"", true, true}, {"", true, true}}},
    {"bare_lf_is_a_line_end", "a\nb\r\n",
     {{"a", false, false}, {"b", false, false}, {"", true, true}, {"", true, true}}},
    {"lone_cr_is_data", "a\rb\r\n",
     {{"a\rb", false, false}, {"", true, true}, {"", true, true}}},
    {"cr_cr_lf", "abc\r\r\n",
     {{"abc\r", false, false}, {"", true, true}, {"", true, true}}},
    {"last_byte_cr", "abc\r", {{"abc\r", true, false}, {"", true, true}}},
    {"only_cr", "\r", {{"\r", true, false}, {"", true, true}}},
    {"ctrl_z_ends_data", "ab\x1a" "cd\r\n", {{"ab", true, false}, {"", true, true}}},
    {"ctrl_z_after_line_end", "ab\r\n\x1a" "cd\r\n",
     {{"ab", false, false}, {"", true, true}, {"", true, true}}},
    {"ctrl_z_between_cr_and_lf", "ab\r\x1a\n",
     {{"ab\r", true, false}, {"", true, true}}},
    {"nul_is_stored", std::string("a\0b\r\n", 5),
     {{std::string("a\0b", 3), false, false}, {"", true, true}, {"", true, true}}},
    {"high_bytes_pass", "\x81\x40\xff\x80\r\n",
     {{"\x81\x40\xff\x80", false, false}, {"", true, true}, {"", true, true}}},
    {"1023_bytes_then_lf", k1023 + "\r\n",
     {{k1023, false, false}, {"", true, true}, {"", true, true}}},
    {"1023_bytes_then_end", k1023, {{k1023, true, false}, {"", true, true}}},
    {"1024_bytes", k1023 + "yz\r\n", {{k1023, false, true}, {"", false, true}}},
    // The CR of a CR LF pair is not counted, a lone CR is.
    {"1022_bytes_and_lone_cr", std::string(1022, 'x') + "\r\r\n",
     {{std::string(1022, 'x') + "\r", false, false}, {"", true, true}, {"", true, true}}},
    {"1023_bytes_and_lone_cr", k1023 + "\r\r\n", {{k1023, false, true}, {"", false, true}}},
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class ReadLineTable : public TextFilesTest,
                      public testing::WithParamInterface<ReadCase> {};

TEST_P(ReadLineTable, GivesLinesAndFlags) {
  const ReadCase& c = GetParam();
  TextReader reader;
  ASSERT_TRUE(reader.open(make_file(c.bytes).c_str()));
  EXPECT_EQ(read_all(reader, 1024), c.reads);
  EXPECT_EQ(reader.read_error(), 0);
}

INSTANTIATE_TEST_SUITE_P(Table, ReadLineTable, testing::ValuesIn(kReadCases),
                         [](const auto& info) { return info.param.name; });

TEST_F(TextFilesTest, FullBufferLeavesTheNextByteUnread) {
  TextReader reader;
  ASSERT_TRUE(reader.open(make_file("abcdef\r\n").c_str()));
  EXPECT_EQ(read_one(reader, 4), (Read{"abc", false, true}));
  // The reader is now failed; the byte 'd' was not taken, but no later read
  // may deliver it.
  EXPECT_EQ(read_one(reader, 4), (Read{"", false, true}));
}

TEST_F(TextFilesTest, CapacityOneTakesOnlyADelimiter) {
  TextReader reader;
  ASSERT_TRUE(reader.open(make_file("\r\na").c_str()));
  EXPECT_EQ(read_one(reader, 1), (Read{"", false, false}));
  EXPECT_EQ(read_one(reader, 1), (Read{"", false, true}));
}

TEST_F(TextFilesTest, OpenRefusesMissingFilesAndDirectories) {
  TextReader reader;
  EXPECT_FALSE(reader.open(path("missing").c_str()));
  EXPECT_FALSE(fs::exists(path("missing"))) << "a reader never creates";
  EXPECT_FALSE(reader.open(dir_.string().c_str()));
}

// The reference reader: the decoding and read_line taken one byte at a time,
// exactly as the rules read. The block reader must agree with it whatever
// the block boundaries cut.
std::vector<Read> reference_reads(const std::string& raw, std::size_t capacity) {
  std::string data;
  for (std::size_t i = 0; i < raw.size() && raw[i] != '\x1a'; ++i) {
    const bool crlf = raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n';
    if (!crlf) data += raw[i];
  }
  std::vector<Read> reads;
  std::size_t at = 0;
  bool end = false, fail = false;
  do {
    std::string line;
    if (end || fail) {
      fail = true;
    } else {
      std::size_t count = 0;
      for (std::size_t room = capacity;;) {
        if (at == data.size()) { end = true; break; }
        if (data[at] == '\n') { ++at; ++count; break; }
        if (--room == 0) { fail = true; break; }
        line += data[at++];
        ++count;
      }
      if (count == 0) fail = true;
    }
    reads.push_back({line, end, fail});
  } while (!(reads.size() >= 2 && (reads[reads.size() - 2].end ||
                                   reads[reads.size() - 2].fail)));
  return reads;
}

// Inputs far larger than one block, made of the bytes that matter (CR, LF,
// 0x1A, NUL), with line lengths around the capacity, so that CR LF pairs,
// lone CRs and long lines fall on every kind of block boundary.
TEST_F(TextFilesTest, BlockReaderMatchesByteReader) {
  std::mt19937 random(20261211);
  const char alphabet[] = {'a', 'b', '\r', '\n', '\0', '\x81', '\x40', ' '};
  for (int round = 0; round < 40; ++round) {
    std::string raw;
    const std::size_t size = 256 * 1024 * (1 + round % 3) + random() % 4096;
    while (raw.size() < size) {
      std::size_t length;
      switch (random() % 4) {
        case 0: length = 1020 + random() % 8; break;  // around the capacity
        case 1: length = random() % 4; break;
        default: length = random() % 300;
      }
      for (std::size_t i = 0; i < length; ++i) {
        raw += alphabet[random() % 2 == 0 ? 0 : random() % sizeof alphabet];
      }
      raw += random() % 5 == 0 ? "\r\r\n" : "\r\n";
    }
    // Put CRs around the first block boundaries.
    for (std::size_t boundary = 256 * 1024; boundary < raw.size(); boundary += 256 * 1024) {
      raw[boundary - 1] = '\r';
      if (random() % 2) raw[boundary] = '\n';
    }
    if (round % 7 == 3) raw[raw.size() / 2] = '\x1a';
    const std::size_t capacity = round % 2 == 0 ? 1024 : 1 + random() % 2000;
    TextReader reader;
    ASSERT_TRUE(reader.open(make_file(raw).c_str()));
    // Read past overlong lines by reopening is not possible, so compare
    // until the first flag, as the reader defines.
    const auto expected = reference_reads(raw, capacity);
    const auto actual = read_all(reader, capacity);
    ASSERT_EQ(actual.size(), expected.size()) << "round " << round;
    for (std::size_t i = 0; i < actual.size(); ++i) {
      ASSERT_EQ(actual[i], expected[i]) << "round " << round << ", read " << i;
    }
  }
}

TEST_F(TextFilesTest, WriterEncodesLineEndsAsCrLf) {
  TextWriter writer;
  ASSERT_TRUE(writer.open(path("out").c_str()));
  writer.write("a");
  writer.write_line_end();
  writer.write("b\nc\r");
  writer.write_line_end();
  writer.write(std::string("\0\x81\x40", 3));
  ASSERT_TRUE(writer.close());
  EXPECT_EQ(slurp(path("out")), std::string("a\r\nb\r\nc\r\r\n\0\x81\x40", 13));
}

TEST_F(TextFilesTest, FlushHandsBytesToTheSystem) {
  TextWriter writer;
  ASSERT_TRUE(writer.open(path("out").c_str()));
  writer.write("first");
  writer.write_line_end();
  EXPECT_EQ(slurp(path("out")), "") << "nothing before the flush";
  ASSERT_TRUE(writer.flush());
  EXPECT_EQ(slurp(path("out")), "first\r\n");
  writer.write("second");
  ASSERT_TRUE(writer.flush());
  EXPECT_EQ(slurp(path("out")), "first\r\nsecond");
}

// Opening keeps the old contents until the caller has checked which file it
// is; only make_empty empties it.
TEST_F(TextFilesTest, OpenKeepsContentsUntilMadeEmpty) {
  std::ofstream(path("out")) << "old contents";
  TextWriter writer;
  ASSERT_TRUE(writer.open(path("out").c_str()));
  EXPECT_EQ(slurp(path("out")), "old contents");
  ASSERT_TRUE(writer.make_empty());
  EXPECT_EQ(slurp(path("out")), "");
  ASSERT_TRUE(writer.write_line("new"));
  ASSERT_TRUE(writer.close());
  EXPECT_EQ(slurp(path("out")), "new\r\n");
  EXPECT_FALSE(writer.open(dir_.string().c_str())) << "a directory is not writable";
}

TEST_F(TextFilesTest, StandardOutputWriterLeavesItsHandleOpen) {
  SystemError error = 0;
  const FileHandle file = open_for_writing(path("console").c_str(), Create::kYes, &error);
  ASSERT_NE(file, kNoFile) << error_text(error);
  {
    TextWriter console = TextWriter::standard_output(file);
    EXPECT_EQ(console.name(), "standard output");
    console.write("x\n");
    EXPECT_TRUE(console.close());
  }
  EXPECT_EQ(write_file(file, "y", 1, &error), 1u) << "the handle must stay open";
  EXPECT_TRUE(close_file(file, &error));
  EXPECT_EQ(slurp(path("console")), "x\r\ny");
}

TEST_F(TextFilesTest, IdentityFollowsHardLinks) {
  std::ofstream(path("a")) << "x";
  fs::create_hard_link(path("a"), path("hard"));
  std::ofstream(path("b")) << "x";
  TextReader reader;
  ASSERT_TRUE(reader.open(path("a").c_str()));
  const auto same = [&](const char* name) {
    return identity_at(path(name)).is_same_file(identity_of(reader.handle()));
  };
  EXPECT_TRUE(same("a"));
  EXPECT_TRUE(same("hard"));
  EXPECT_FALSE(same("b"));
  EXPECT_FALSE(same("missing"));
  EXPECT_FALSE(identity_at(dir_.string()).is_same_file(identity_at(dir_.string())))
      << "a folder is not a regular file";
}

// A file that grants write access to nobody is refused for writing, even to
// a process that the system itself would let through (root, or Wine run as
// root).
TEST_F(TextFilesTest, ReadOnlyFileIsNotOpenedForWriting) {
  std::ofstream(path("locked")) << "keep";
  const auto read_only = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
  fs::permissions(path("locked"), read_only);
  TextWriter writer;
  EXPECT_FALSE(writer.open(path("locked").c_str()));
  EXPECT_EQ(writer.error(), kAccessDenied);
  EXPECT_EQ(slurp(path("locked")), "keep");
  // Windows removes no read-only file: give it back for the clean-up.
  fs::permissions(path("locked"), fs::perms::owner_write, fs::perm_options::add);
}

}  // namespace
