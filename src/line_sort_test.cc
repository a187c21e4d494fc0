#include "line_sort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

// `lines`, stored in an arena in the order given, as sort_lines orders them.
std::vector<std::string> sorted(const std::vector<std::string>& lines) {
  LineArena arena(std::uint64_t{1} << 40);
  for (const std::string& line : lines) arena.store(line);
  std::vector<SortedLine> entries(lines.size());
  sort_lines(arena, entries);
  std::vector<std::string> result;
  for (const SortedLine& entry : entries) result.emplace_back(entry.line());
  return result;
}

TEST(LineSort, SortsByUnsignedBytesShorterPrefixFirst) {
  std::vector<std::string> lines;
  for (const char* line : {"b", "\x81\x40", "ab", "a", "B", "\x7f", "\x80", "\xff", "a\x80", "a\x01"}) {
    lines.push_back(line);
  }
  EXPECT_EQ(sorted(lines),
            (std::vector<std::string>{"B", "a", "a\x01", "ab", "a\x80", "b",
                                      "\x7f", "\x80", "\x81\x40", "\xff"}));
}

// The sort settles most comparisons on the first 8 bytes alone: lines that
// are prefixes of each other around that length, that differ only after it,
// that hold bytes above 0x7f or NULs in it, must still come out in order,
// whether the set is small enough to be sorted whole or, among 10,000 more
// lines, sorted in buckets of its first two bytes.
TEST(LineSort, SortsAcrossTheFirstEightBytes) {
  std::vector<std::string> lines = {
      "abcdefg", "abcdefgh", "abcdefghi", "abcdefgh\x01", "abcdefgh\xff",
      "abcdefg\xff", "abcdefg\x01", "\xff\xff\xff\xff\xff\xff\xff\xff",
      "\xff\xff\xff\xff\xff\xff\xff\xff\x00", "\x7f\xff", "\x80\x00",
      std::string("a\0", 2), "a", std::string("a\0b", 3), std::string(8, '\0'),
      std::string(9, '\0'), "z", "abcdefghijklmnop", "abcdefghijklmnoo"};
  for (const std::size_t more : {0, 10000}) {
    for (std::size_t i = 0; i < more; ++i) lines.push_back("abc" + std::to_string(i * 7919));
    const std::set<std::string> model(lines.begin(), lines.end());
    std::vector<std::string> distinct;  // the first copies, as a set keeps them
    std::set<std::string> seen;
    for (const std::string& line : lines) {
      if (seen.insert(line).second) distinct.push_back(line);
    }
    EXPECT_EQ(sorted(distinct), std::vector<std::string>(model.begin(), model.end()))
        << more << " more lines";
  }
}

// Random lines, many sharing their first two bytes and with them a bucket,
// with bytes from the whole range and lengths from 0 (whose head is all
// padding) up: sorted whole when few, else in buckets split by their third
// byte, they come out as a plain sort of the strings puts them, repeats and
// all.
TEST(LineSort, AgreesWithAPlainSortWholeAndInBuckets) {
  std::mt19937 random(11);
  const char firsts[] = {'\0', 'a', '\x80', '\xff'};
  for (const std::size_t count : {std::size_t{500}, std::size_t{40000}}) {
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < count; ++i) {
      std::string line;
      const std::size_t length = random() % 14;
      for (std::size_t k = 0; k < length; ++k) {
        line += k < 2 ? firsts[random() % 4] : static_cast<char>(random() % 256);
      }
      lines.push_back(line);
    }
    std::vector<std::string> expected = lines;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(sorted(lines), expected) << count << " lines";
  }
}

}  // namespace
