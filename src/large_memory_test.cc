#include "large_memory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <new>
#include <utility>
#include <vector>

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

// A count of values whose bytes overflow size_t must fail as memory that
// cannot be had: the product wraps to a few bytes, and an array of that many
// values in them would be written far past its block. Each way of asking for
// values is tried with the smallest such count and the largest.
TEST(LargeMemory, ACountWhoseBytesOverflowThrowsBadAlloc) {
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  for (const std::size_t count : {kMax / sizeof(Pair) + 1, kMax}) {
    EXPECT_THROW(LargeArray<Pair>{count}, std::bad_alloc) << count;
    LargeArray<std::uint64_t> old(16);
    EXPECT_THROW(LargeArray<Pair>::reusing(old, count), std::bad_alloc) << count;
    EXPECT_THROW(LargeMemoryAllocator<Pair>().allocate(count), std::bad_alloc) << count;
  }
  EXPECT_EQ(bytes_of<Pair>(kMax / sizeof(Pair)), kMax / sizeof(Pair) * sizeof(Pair));
}

// How many blocks of kLargePage bytes `allocate` hands out before a 32-bit
// address space (room for 2,048 at most) or the system's limits run out;
// all are freed again.
template <typename Allocate, typename Free>
std::size_t blocks_until_full(Allocate allocate, Free free) {
  std::vector<void*> blocks;
  blocks.reserve(2048);  // so that keeping a block never needs memory
  while (blocks.size() < blocks.capacity()) {
    try {
      blocks.push_back(allocate());
    } catch (const std::bad_alloc&) {
      break;
    }
  }
  for (void* block : blocks) free(block);
  return blocks.size();
}

// The line set stores its lines in blocks of kLargePage bytes. A 32-bit
// process must get about as many of them as of plain blocks that size:
// aligned for large pages, each reserved twice its size of address space, and
// a run ran out of memory at half the lines it could hold.
TEST(LargeMemory, LargeBlocksUseNoMoreAddressSpaceThanPlainOnes) {
  if (sizeof(void*) > 4) {
    GTEST_SKIP() << "a 64-bit address space outlasts the memory of any run";
  }
  const std::size_t plain = blocks_until_full([] { return ::operator new(kLargePage); },
                                              [](void* block) { ::operator delete(block); });
  const std::size_t large = blocks_until_full([] { return allocate_large(kLargePage); },
                                              [](void* block) { free_large(block, kLargePage); });
  EXPECT_GE(large, plain - plain / 10) << "plain blocks: " << plain;
}

}  // namespace
