#include "line_arena.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <new>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kChunk = LineArena::kChunkSize;

// Lines of every size a record may have, 0 to 65535 bytes, enough of them to
// fill several chunks and to meet a chunk's end at all sorts of places. Each
// is told from the others by its first bytes.
std::vector<std::string> lines_of_all_sizes() {
  std::vector<std::string> lines;
  const std::size_t sizes[] = {0, 1, 2, 65535, 7, 1000, 65534, 3, 40000, 8};
  for (std::size_t i = 0; i < 600; ++i) {
    const std::size_t size = sizes[i % 10];
    std::string line(size, static_cast<char>('a' + i % 26));
    for (std::size_t k = 0; k < size && k < 3; ++k) line[k] = static_cast<char>(i >> (8 * k));
    lines.push_back(line);
  }
  return lines;
}

// Every line reads back from the offset `store` gave, from a record that
// lies within one chunk, and for_each visits every record in the order
// stored, with those offsets.
TEST(LineArena, EachLineReadsBackWhereItWasStored) {
  const std::vector<std::string> lines = lines_of_all_sizes();
  LineArena arena(std::uint64_t{1} << 40);
  std::vector<std::uint64_t> offsets;
  for (const std::string& line : lines) offsets.push_back(arena.store(line));
  ASSERT_GT(offsets.back(), 3 * kChunk) << "the lines fill several chunks";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(line_of(arena.record_at(offsets[i])), lines[i]) << i;
    EXPECT_LE(offsets[i] % kChunk + kRecordLengthSize + lines[i].size(), kChunk) << i;
  }
  std::size_t visited = 0;
  arena.for_each([&](std::uint64_t offset, const char* record) {
    ASSERT_LT(visited, lines.size());
    EXPECT_EQ(offset, offsets[visited]);
    EXPECT_EQ(line_of(record), lines[visited]) << visited;
    ++visited;
  });
  EXPECT_EQ(visited, lines.size());
}

// The line set keeps offsets in slots of a fixed width: the arena must fail
// a line that would need a chunk reaching its limit, with every offset it
// gave below that limit, and keep the lines it holds.
TEST(LineArena, RefusesALineBeyondItsLimitAndKeepsTheOthers) {
  const std::uint64_t limit = 3 * kChunk;
  LineArena arena(limit);
  const std::string line(60000, 'x');
  const std::size_t per_chunk = kChunk / (kRecordLengthSize + line.size());
  std::vector<std::uint64_t> offsets;
  bool refused = false;
  while (!refused && offsets.size() < 4 * per_chunk) {
    try {
      offsets.push_back(arena.store(line));
    } catch (const std::bad_alloc&) {
      refused = true;
    }
  }
  ASSERT_TRUE(refused);
  EXPECT_LT(offsets.back() + kRecordLengthSize + line.size(), limit);
  EXPECT_GE(offsets.size(), 2 * per_chunk) << "two chunks' worth";
  std::size_t visited = 0;
  arena.for_each([&](std::uint64_t, const char* record) {
    visited += line_of(record) == line;
  });
  EXPECT_EQ(visited, offsets.size());
  EXPECT_EQ(line_of(arena.record_at(offsets.back())), line);
}

}  // namespace
