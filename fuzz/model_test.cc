// The real run, in-process, against the model: every outcome byte for byte,
// on a table of awkward inputs and on thousands of random ones built from the
// bytes that matter to the line reader and the blank-line test.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "in_process_run.h"
#include "model.h"
#include "scratch_folder.h"

namespace {

namespace fs = std::filesystem;

class ModelTest : public testing::Test {
 protected:
  void SetUp() override {
    folder_ = make_scratch_folder("dedupe_model_test").string();
    ASSERT_FALSE(folder_.empty());
  }
  void TearDown() override { fs::remove_all(folder_); }

  // Empty when the product and the model agree on `input`.
  std::string compare(const std::string& input) const {
    return describe_difference(model::run(input), run_in_folder(folder_, input));
  }

  std::string folder_;
};

std::string repeat(std::size_t n, char c) { return std::string(n, c); }

// The reader takes the file in blocks of 256 KiB, and a CR at the end of a
// block must wait for the first byte of the next one. Returns distinct filler
// lines, then `before`, ending exactly on a block boundary, then `after`.
std::string across_block_edge(const std::string& before, const std::string& after) {
  constexpr std::size_t kBlock = 256 * 1024;
  std::string text;
  for (int i = 0; kBlock - before.size() - text.size() >= 60; ++i) {
    text += "filler line " + std::to_string(100000 + i) + "\r\n";
  }
  text += repeat(kBlock - before.size() - text.size() - 2, 'z') + "\r\n";
  return text + before + after;
}

struct Case {
  const char* name;
  std::string input;
};

const Case kCases[] = {
    {"empty", ""},
    {"lone_cr", "\r"},
    {"lone_lf", "\n"},
    {"crlf", "\r\n"},
    {"cr_cr_lf", "\r\r\n"},
    {"cr_cr", "a\r\ra\r\r"},
    {"lf_cr_lf", "a\n\r\na\r\n"},
    {"last_byte_cr", "a\r\na\r"},
    {"ctrl_z_alone", "\x1a"},
    {"ctrl_z_after_cr", "a\r\x1a\na\r\n"},
    {"ctrl_z_after_crlf", "a\r\n\x1a" "b\r\n"},
    {"ctrl_z_mid_line", "b\r\nab\x1a" "cd\r\n"},
    {"nul_alone", std::string("\0", 1)},
    {"nul_cuts", std::string("a\0b\r\na\r\na\0c\r\n\0\r\n", 15)},
    {"nul_then_ctrl_z", std::string("a\0\x1a" "b", 4)},
    {"byte_0x80", "\x80\r\n\x7f\r\n\x80\r\n"},
    {"lead_byte_alone", "\x81\r\n\x81"},
    {"full_width_space", "\x81\x40\r\n \x81\x40\t\r\n\x81\x40\x81\r\n\x81\x81\x40\r\n"},
    {"all_single_byte_spaces", "\t\v\f \r\r\n \r\n"},
    {"unsigned_order", "a\r\na\x80\r\na\x7f\r\n\xff\r\nA\r\na\r\n\x81\x40x\r\n"},
    {"unterminated_last_line", "b\r\na\r\nb"},
    {"unterminated_blank_line", "b\r\n \t"},
    {"line_1023", repeat(1023, 'a') + "\r\n" + repeat(1023, 'a')},
    {"line_1022_cr", repeat(1022, 'a') + "\r\r\n" + repeat(1022, 'a') + "\r"},
    {"line_1023_then_ctrl_z", repeat(1023, 'a') + "\x1a" + repeat(2000, 'b')},
    {"line_1024_after_ctrl_z", "a\r\n\x1a" + repeat(1024, 'a') + "\r\n"},
    // Each of these is one byte too long and stops the run.
    {"line_1024", "a\r\na\r\n" + repeat(1024, 'a') + "\r\nb\r\n"},
    {"line_1024_unterminated", "a\r\n" + repeat(1024, 'a')},
    {"line_1023_lone_cr", repeat(1023, 'a') + "\r\r\n"},
    {"line_1023_cr_at_end", "x\r\n" + repeat(1023, 'a') + "\r"},
    {"line_1023_cr_ctrl_z", repeat(1023, 'a') + "\r\x1a"},
    {"line_1024_blank", "\r\n" + repeat(1024, ' ') + "\r\n"},
    {"line_1024_led_by_nul", std::string(1, '\0') + repeat(1023, 'a') + "\r\n"},
    {"line_1025_after_duplicates", "a\r\n\r\na\r\nb\r\nb\n" + repeat(1025, 'b')},
    // Block boundaries of the reader.
    {"edge_crlf_split", across_block_edge("x\r", "\nx\r\n")},
    {"edge_lone_cr", across_block_edge("x\r", "y\r\nx\ry\r\n")},
    {"edge_cr_then_end_of_file", across_block_edge("x\r", "")},
    {"edge_cr_then_ctrl_z", across_block_edge("x\r", "\x1a\nmore\r\n")},
    {"edge_cr_cr_lf", across_block_edge("x\r", "\r\nx\r\r\n")},
    {"edge_ctrl_z", across_block_edge("x\r\n", "\x1a" "y\r\n")},
    {"edge_line_1023", across_block_edge(repeat(1023, 'q') + "\r", "\n" + repeat(1023, 'q'))},
    {"edge_line_1024", across_block_edge(repeat(1023, 'q') + "\r", "q\r\n")},
    {"edge_line_1023_lone_cr", across_block_edge(repeat(1023, 'q') + "\r", "\r\n")},
    // After a held CR the next block starts one byte later, so the second
    // boundary falls one byte earlier in the file.
    {"second_edge_crlf_split",
     across_block_edge("x\r", "\n" + across_block_edge("", "").substr(1) + "y\r\ny\r\n")},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Table : public ModelTest, public testing::WithParamInterface<Case> {};

TEST_P(Table, ProductAgreesWithModel) {
  const std::string difference = compare(GetParam().input);
  EXPECT_TRUE(difference.empty()) << difference;
}

INSTANTIATE_TEST_SUITE_P(Inputs, Table, testing::ValuesIn(kCases),
                         [](const auto& info) { return info.param.name; });

// Inputs glued together from the pieces that decide how lines are cut, which
// lines are blank and how they sort. The long pieces are rare, so that most
// inputs run to the end, but two of them or one with a few short ones next
// to it cross 1023 bytes often enough.
std::string random_input(std::mt19937& random) {
  static const std::string kPieces[] = {
      "\r", "\n", "\r\n", "\r\r\n", "\x1a", std::string(1, '\0'), " ", "\t",
      "\x80", "\x81\x40", "\x81", "a", "b",
  };
  static const std::string kLongPieces[] = {
      repeat(1022, 'a'), repeat(1023, 'a'), repeat(1024, 'b'), repeat(1025, 'a'),
  };
  std::string input;
  const std::uint32_t pieces = random() % 40;
  for (std::uint32_t i = 0; i < pieces; ++i) {
    if (random() % 50 == 0) {
      input += kLongPieces[random() % std::size(kLongPieces)];
    } else {
      input += kPieces[random() % std::size(kPieces)];
    }
  }
  return input;
}

TEST_F(ModelTest, ProductAgreesWithModelOnRandomInputs) {
  std::mt19937 random(20240611);  // fixed: every run checks the same inputs
  int failures = 0;
  int stopped = 0;
  for (int i = 0; i < 4000 && failures < 5; ++i) {
    const std::string input = random_input(random);
    const std::string difference = compare(input);
    if (!difference.empty()) {
      ++failures;
      ADD_FAILURE() << "input " << i << ": \"" << escaped(input) << "\"\n" << difference;
    }
    if (model::run(input).exit_status != 0) ++stopped;
  }
  // The stop on a long line must be among what was compared, but must not
  // crowd out the runs that complete.
  EXPECT_GT(stopped, 100);
  EXPECT_LT(stopped, 2000);
}

}  // namespace
