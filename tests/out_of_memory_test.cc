// Running out of memory at any moment of a run never loses the old
// outfile.euc: every allocation of the run is made to fail in turn, and the
// run must then either complete or stop with "out of memory" before it has
// emptied anything. The run is driven in this process, whose allocator the
// test replaces.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <new>
#include <string>

#include "run.h"
#include "scratch_folder.h"

namespace {

// Allocations left before one fails; negative: none fails.
long long allocations_left = -1;

// Out of line: inlined into this file's code, g++ 12 at -O3 follows the
// memory from malloc into the test framework's vector<bool> and warns that
// its bits may be used uninitialized, a false alarm that fails the builds
// with warnings as errors.
[[gnu::noinline]] void* allocate(std::size_t size) {
  if (allocations_left >= 0 && allocations_left-- == 0) throw std::bad_alloc();
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }

namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void spit(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

struct Result {
  int status;
  std::string err;
};

class OutOfMemoryTest : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    old_folder_ = fs::current_path();
    root_ = make_scratch_folder("dedupe_memory");
    ASSERT_FALSE(root_.empty());
    fs::create_directory(root_ / "work");
    fs::current_path(root_ / "work");
  }
  void TearDown() override {
    fs::current_path(old_folder_);
    fs::remove_all(root_);
  }

  // A fresh folder: the input, and the old output (or a link to the input
  // when the run sorts the input onto itself).
  void prepare() const {
    for (const char* name : {"duplicates.euc", "outfile.euc"}) fs::remove(name);
    spit("infile.euc", kInput);
    if (GetParam()) {
      fs::create_symlink("infile.euc", "outfile.euc");
    } else {
      spit("outfile.euc", "old\r\n");
    }
  }

  // One run in this process, the `fail_at`-th allocation failing (counted
  // from 0; negative: none). `*made` receives how many were made.
  Result run(long long fail_at, long long* made = nullptr) const {
    const int out = open((root_ / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int err = open((root_ / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    constexpr long long kMany = 1LL << 40;
    allocations_left = fail_at < 0 ? kMany : fail_at;
    const int status = run_dedupe(out, err, HashSecret{1, 2});
    if (made) *made = kMany - allocations_left;
    allocations_left = -1;
    close(out);
    close(err);
    return {status, slurp(root_ / "err")};
  }

  static constexpr char kInput[] = "b\r\na\r\nb\r\nc\r\n";
  fs::path root_;
  fs::path old_folder_;
};

TEST_P(OutOfMemoryTest, NeverLosesTheOldOutput) {
  const std::string result = "a\r\nb\r\nc\r\n";
  const std::string old = GetParam() ? kInput : "old\r\n";
  prepare();
  long long made = 0;
  ASSERT_EQ(run(-1, &made).status, 0);
  ASSERT_EQ(slurp("outfile.euc"), result);
  ASSERT_GT(made, 0);
  for (long long fail_at = 0; fail_at < made; ++fail_at) {
    SCOPED_TRACE("allocation " + std::to_string(fail_at) + " of " + std::to_string(made));
    prepare();
    const Result outcome = run(fail_at);
    if (outcome.status == 0) {
      EXPECT_EQ(slurp("outfile.euc"), result);
      continue;
    }
    EXPECT_EQ(outcome.err, "dedupe: out of memory\n");
    EXPECT_EQ(slurp("outfile.euc"), old) << "the old output was lost";
    EXPECT_EQ(slurp("infile.euc"), kInput);
  }
}

INSTANTIATE_TEST_SUITE_P(Outputs, OutOfMemoryTest, testing::Values(false, true),
                         [](const auto& info) { return info.param ? "in_place" : "separate"; });

}  // namespace
