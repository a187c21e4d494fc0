// TextReader::next_lines, the batch reader the run uses: its lines must be
// exactly those read_line gives, one by one, for every input.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "scratch_folder.h"
#include "text_files/newline_mask.h"
#include "text_files/text_reader.h"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxLength = 1023;

// What next_lines gave back: each line, "crlf" when it ended in CR LF, and
// the status that ended the reading.
struct Result {
  std::vector<std::string> lines;
  std::string status;
  bool operator==(const Result&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Result& r) {
  for (const std::string& line : r.lines) os << testing::PrintToString(line) << " ";
  return os << r.status;
}

class LineViewTest : public testing::Test {
 protected:
  void SetUp() override {
    folder_ = make_scratch_folder("line_view");
    ASSERT_FALSE(folder_.empty());
  }
  void TearDown() override { fs::remove_all(folder_); }

  std::string file_with(const std::string& bytes) {
    const std::string path = (folder_ / "in.euc").string();
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  // Reads the whole file with next_lines in batches of `batch`, checking on
  // the way what each line promises about the memory it lies in.
  Result read_views(const std::string& bytes, std::size_t batch) {
    TextReader reader;
    EXPECT_TRUE(reader.open(file_with(bytes).c_str()));
    Result result;
    std::vector<TextReader::Line> lines(batch);
    for (;;) {
      TextReader::Lines status;
      const std::size_t n = reader.next_lines(lines.data(), batch, kMaxLength, &status);
      EXPECT_LE(n, batch);
      for (std::size_t i = 0; i < n; ++i) {
        const TextReader::Line& line = lines[i];
        std::string text(line.bytes);
        if (line.crlf) {
          EXPECT_EQ(std::string(line.bytes.data() + line.bytes.size(), 2), "\r\n");
          text += "|crlf";
        }
        if (text.find('\0') != std::string::npos) {
          EXPECT_TRUE(reader.may_hold_nul()) << "a NUL the reader did not flag";
        }
        result.lines.push_back(text);
      }
      if (status == TextReader::Lines::kSome) {
        EXPECT_GT(n, 0u);
        continue;
      }
      EXPECT_EQ(n, 0u);
      result.status = status == TextReader::Lines::kEnd       ? "end"
                      : status == TextReader::Lines::kTooLong ? "too long"
                                                              : "error";
      return result;
    }
  }

  // The same file through read_line: the reference.
  Result read_one_by_one(const std::string& bytes) {
    TextReader reader;
    EXPECT_TRUE(reader.open(file_with(bytes).c_str()));
    Result result;
    std::vector<char> buffer(kMaxLength + 1);
    for (;;) {
      const std::size_t n = read_line(reader, buffer.data(), kMaxLength + 1, '\n');
      if (reader.failed()) {
        result.status = reader.at_end() ? "end" : "too long";
        return result;
      }
      result.lines.emplace_back(buffer.data(), n);
      if (reader.at_end()) {  // a last line without a line end
        result.status = "end";
        return result;
      }
    }
  }

  fs::path folder_;
};

struct Case {
  const char* name;
  std::string bytes;
  Result expected;
};

const std::string k1023(1023, 'x');
const std::string k1024(1024, 'x');

const Case kCases[] = {
    {"empty", "", {{}, "end"}},
    {"line_ends", "abc\r\ndef\n\n\r\n", {{"abc|crlf", "def", "", "|crlf"}, "end"}},
    {"lone_cr_is_data", "a\rb\r\n\r", {{"a\rb|crlf", "\r"}, "end"}},
    {"cr_cr_lf", "abc\r\r\n", {{"abc\r|crlf"}, "end"}},
    {"unterminated", "abc\r\nlast", {{"abc|crlf", "last"}, "end"}},
    {"ctrl_z_ends_data", "ab\x1a" "cd\n", {{"ab"}, "end"}},
    {"cr_before_ctrl_z", "ab\r\x1a\n", {{"ab\r"}, "end"}},
    {"nul_stays", std::string("a\0b\n", 4), {{std::string("a\0b", 3)}, "end"}},
    {"line_1023", k1023 + "\r\n" + k1023, {{k1023 + "|crlf", k1023}, "end"}},
    {"line_1024", "a\n" + k1024 + "\nb\n", {{"a"}, "too long"}},
    {"line_1023_lone_cr", k1023 + "\r", {{}, "too long"}},
    {"line_1024_unterminated", k1024, {{}, "too long"}},
};

class LineViewTable : public LineViewTest, public testing::WithParamInterface<Case> {};

TEST_P(LineViewTable, GivesLinesAsTheyLieInMemory) {
  for (const std::size_t batch : {1, 2, 64}) {
    EXPECT_EQ(read_views(GetParam().bytes, batch), GetParam().expected) << "batch " << batch;
  }
  Result reference = read_one_by_one(GetParam().bytes);
  Result views = read_views(GetParam().bytes, 64);
  for (std::string& line : views.lines) {
    if (line.ends_with("|crlf")) line.resize(line.size() - 5);
  }
  EXPECT_EQ(views, reference);
}

INSTANTIATE_TEST_SUITE_P(Table, LineViewTable, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Large inputs, so that lines and CR LF pairs straddle every block boundary
// and every 64-byte step: the views must equal what read_line reads.
TEST_F(LineViewTest, AgreesWithReadLineAcrossBlocks) {
  std::mt19937 random(11);
  for (int round = 0; round < 12; ++round) {
    std::string raw;
    while (raw.size() < 700 * 1024) {
      std::size_t length = random() % 40;
      if (random() % 50 == 0) length = 1000 + random() % 24;  // near the limit
      for (std::size_t i = 0; i < length; ++i) {
        const char bytes[] = {'a', 'b', '\r', ' ', '\x81', '\x40', '\xff'};
        raw += bytes[random() % sizeof bytes];
      }
      if (round % 3 == 1 && random() % 500 == 0) raw += '\0';
      raw += random() % 4 == 0 ? "\n" : "\r\n";
    }
    if (round % 4 == 2) raw.insert(raw.size() / 2, "\x1a");    // data ends there
    if (round % 4 == 3) raw += std::string(1025, 'z');        // a long last line
    if (round % 6 == 5) raw.insert(raw.size() / 3, std::string(1030, 'q'));
    raw.resize(raw.size() - random() % 3);  // maybe no line end at the end
    Result views = read_views(raw, 1 + random() % 100);
    for (std::string& line : views.lines) {
      if (line.ends_with("|crlf")) line.resize(line.size() - 5);
    }
    const Result reference = read_one_by_one(raw);
    ASSERT_EQ(views.status, reference.status) << "round " << round;
    ASSERT_EQ(views.lines.size(), reference.lines.size()) << "round " << round;
    for (std::size_t i = 0; i < views.lines.size(); ++i) {
      ASSERT_EQ(views.lines[i], reference.lines[i]) << "round " << round << ", line " << i;
    }
  }
}

// The vector search for LFs and its portable twin against the plain
// definition, on windows rich in LF and in bytes one bit away from it.
TEST(NewlineMask, EveryPathFindsExactlyTheLfs) {
  std::mt19937 random(5);
  const char bytes[] = {'\n', '\x0b', '\x08', '\x8a', '\x0a', '\x00', '\xff', 'a', '\x2a'};
  for (int round = 0; round < 20000; ++round) {
    char window[64];
    for (char& c : window) c = bytes[random() % sizeof bytes];
    std::uint64_t expected = 0;
    for (int i = 0; i < 64; ++i) expected |= std::uint64_t{window[i] == '\n'} << i;
    ASSERT_EQ(newline_mask_portable(window), expected) << round;
    ASSERT_EQ(newline_mask(window), expected) << round;
  }
}

}  // namespace
