#include "large_memory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <utility>

namespace {

struct Pair {
  std::uint64_t first;
  std::uint64_t second;
};

// The index relies on a new array being all zero (an empty slot); memory
// just freed and taken again is the likeliest to hold old values.
TEST(LargeArray, NewArrayIsZeroEvenInReusedMemory) {
  for (const std::size_t size : {std::size_t{100}, std::size_t{1} << 19}) {
    {
      LargeArray<std::uint64_t> used(size);
      std::fill(used.begin(), used.end(), ~std::uint64_t{0});
    }
    const LargeArray<std::uint64_t> fresh(size);
    ASSERT_EQ(fresh.size(), size);
    EXPECT_TRUE(std::all_of(fresh.begin(), fresh.end(), [](std::uint64_t v) { return v == 0; }))
        << size;
  }
}

struct ReuseCase {
  std::size_t old_size;  // of 8-byte values
  std::size_t new_size;  // of 16-byte values
  bool reused;
};

class Reusing : public testing::TestWithParam<ReuseCase> {};

// The new array takes the old one's memory when it fits there, and the old
// array is empty afterwards either way. Every entry is written: where the
// old memory is too small, the sanitizer build sees any write past it, and
// a block freed twice or used after it was handed on.
TEST_P(Reusing, TakesTheMemoryOnlyWhenItFits) {
  const ReuseCase c = GetParam();
  LargeArray<std::uint64_t> old(c.old_size);
  const void* old_memory = old.data();
  LargeArray<Pair> result = LargeArray<Pair>::reusing(old, c.new_size);
  EXPECT_EQ(old.size(), 0u);
  EXPECT_EQ(old.data(), nullptr);
  ASSERT_EQ(result.size(), c.new_size);
  // Memory freed first may come back at the same address, so only a reuse
  // can be told by it.
  if (c.reused) {
    EXPECT_EQ(result.data(), old_memory);
  }
  for (std::size_t i = 0; i < result.size(); ++i) result[i] = {i, ~i};
  EXPECT_EQ(result[c.new_size - 1].first, c.new_size - 1);
  LargeArray<Pair> moved = std::move(result);
  EXPECT_EQ(moved.size(), c.new_size);
  EXPECT_EQ(result.size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Reusing,
    testing::Values(ReuseCase{1024, 512, true},           // exactly fills it
                    ReuseCase{1024, 100, true},           // with room to spare
                    ReuseCase{1024, 513, false},          // one entry too many
                    ReuseCase{1 << 19, 1 << 18, true},    // large pages, fits
                    ReuseCase{1 << 19, (1 << 18) + 1, false},
                    ReuseCase{0, 1, false}));

}  // namespace
