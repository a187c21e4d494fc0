// End-to-end tests with files over 2 GiB, on every platform. A 32-bit build
// without large-file support cannot even open such a file: the run ends
// with status 1 and no message. The files are sparse, so they cost no disk:
// the input's data ends early at its 0x1A, and nothing after it is read.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "dedupe_process.h"

namespace {

namespace fs = std::filesystem;

constexpr std::uintmax_t k3GiB = std::uintmax_t{3} << 30;
// What the input holds before its hole: lines, then the end of the data.
const std::string kData = crlf_lines({"b", "a", "b", "c", "b"}) + "\x1a" + "after\r\n";

class LargeFiles : public DedupeTest {
 protected:
  // `name` holds `bytes`, then a hole up to 3 GiB.
  void make_large(const char* name, const std::string& bytes) const {
    spit(in_dir(name), bytes);
    fs::resize_file(in_dir(name), k3GiB);
  }
  // The file's bytes, read only once its size shows it is small.
  std::string small_file(const char* name) const {
    const std::uintmax_t size = fs::file_size(in_dir(name));
    EXPECT_LT(size, 4096u) << name;
    return size < 4096 ? file(name) : std::string();
  }
  // The run of kData: both outputs whole, and the input as it was.
  void expect_complete_run(const Outcome& outcome) const {
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.out, summary(5, 3));
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(small_file("outfile.euc"), crlf_lines({"a", "b", "c"}));
    EXPECT_EQ(small_file("duplicates.euc"), crlf_lines({"b", "b"}));
    EXPECT_EQ(fs::file_size(in_dir("infile.euc")), k3GiB);
    EXPECT_EQ(slurp_head(in_dir("infile.euc"), kData.size()), kData);
  }

  static std::string slurp_head(const fs::path& path, std::size_t size) {
    std::string bytes(size, '\0');
    std::FILE* in = std::fopen(path.string().c_str(), "rb");
    if (in == nullptr) return {};
    bytes.resize(std::fread(bytes.data(), 1, size, in));
    std::fclose(in);
    return bytes;
  }
};

// Old outputs of 3 GiB are emptied and rewritten.
TEST_F(LargeFiles, InputAndOldOutputsOver2GiB) {
  make_large("infile.euc", kData);
  make_large("outfile.euc", "old output\r\n");
  make_large("duplicates.euc", "old duplicates\r\n");
  expect_complete_run(run());
}

// Sorting a 3 GiB file onto itself that holds more after its 0x1A (the
// text "after", then the hole's zeros): the result could not hold that, so
// the run refuses as soon as it meets it, and both names keep the file.
TEST_F(LargeFiles, OutfileThatIsTheInputOver2GiB) {
  make_large("infile.euc", kData);
  fs::create_hard_link(in_dir("infile.euc"), in_dir("outfile.euc"));
  const Outcome outcome = run();
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err,
            "dedupe: infile.euc: holds data after the byte 0x1A that ends its text, which "
            "sorted onto itself it would lose\n");
  for (const char* name : {"infile.euc", "outfile.euc"}) {
    EXPECT_EQ(fs::file_size(in_dir(name)), k3GiB) << name;
    EXPECT_EQ(slurp_head(in_dir(name), kData.size()), kData) << name;
  }
  EXPECT_TRUE(fs::equivalent(in_dir("infile.euc"), in_dir("outfile.euc")));
}

}  // namespace
