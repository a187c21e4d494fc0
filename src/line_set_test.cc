#include "line_set.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "line_set_test_lines.h"

namespace {

using test_lines::kSecret;

std::vector<std::string> as_strings(const LineSet::SortedLines& sorted) {
  std::vector<std::string> lines;
  for (const LineSet::SortedLine& entry : sorted) lines.emplace_back(entry.line());
  return lines;
}

TEST(LineSet, InsertReportsWhetherNewAndKeepsItsOwnCopy) {
  LineSet set(kSecret);
  std::string line = "abc";
  EXPECT_TRUE(set.insert(line));
  line[0] = 'x';  // the set must not see the caller's buffer change
  EXPECT_TRUE(set.insert(line));
  EXPECT_FALSE(set.insert("abc"));
  EXPECT_FALSE(set.insert("xbc"));
  EXPECT_TRUE(set.insert("abc "));
  EXPECT_TRUE(set.insert("ABC"));
  EXPECT_EQ(set.size(), 4u);
  EXPECT_EQ(as_strings(set.sorted()),
            (std::vector<std::string>{"ABC", "abc", "abc ", "xbc"}));
}

// At every length around and between the bounds where the hash reads lines
// in other ways, lines that differ in any single byte (line_hash_test.cc:
// hash to other values) are kept apart by the set, one at a time or in
// batches.
TEST(LineSet, EveryByteCountsAtEveryLength) {
  std::vector<std::string> lines;
  for (const std::vector<std::string>& of_length : test_lines::differing_in_one_byte()) {
    lines.insert(lines.end(), of_length.begin(), of_length.end());
  }
  std::vector<std::string_view> twice(lines.begin(), lines.end());
  twice.insert(twice.end(), lines.begin(), lines.end());
  for (const bool batch : {false, true}) {
    LineSet set(kSecret);
    for (std::size_t start = 0; start < twice.size(); start += 64) {
      const std::size_t n = std::min<std::size_t>(64, twice.size() - start);
      bool was_new[64];
      if (batch) {
        set.insert_all({&twice[start], n}, was_new);
      } else {
        for (std::size_t i = 0; i < n; ++i) was_new[i] = set.insert(twice[start + i]);
      }
      for (std::size_t i = 0; i < n; ++i) {
        ASSERT_EQ(was_new[i], start + i < lines.size())
            << (batch ? "in batches: " : "one at a time: ") << "line " << start + i;
      }
    }
    EXPECT_EQ(set.size(), lines.size());
  }
}

// Many lines, so that the index grows several times and chunks fill up; the
// result must equal an ordered set's, and every repeat must be recognised,
// whether lines come one at a time or in batches (of sizes around the set's
// own lookahead, with repeats inside a batch and growth in the middle of one).
class LineSetAgainstOrderedSet : public testing::TestWithParam<std::size_t> {};

TEST_P(LineSetAgainstOrderedSet, AgreesAcrossGrowth) {
  const std::size_t batch_size = GetParam();
  std::mt19937 random(7);
  LineSet set(kSecret);
  std::set<std::string, std::less<>> model;
  std::vector<std::string> batch;
  for (int i = 0; i < 300000; ++i) {
    std::string line;
    const std::size_t length = 1 + random() % (i % 100 == 0 ? 1023 : 12);
    for (std::size_t k = 0; k < length; ++k) line += static_cast<char>('a' + random() % 3);
    batch.push_back(line);
    if (batch.size() < batch_size) continue;
    std::vector<std::string_view> views(batch.begin(), batch.end());
    std::vector<char> was_new(views.size());
    if (batch_size == 1) {
      was_new[0] = set.insert(views[0]);
    } else {
      bool flags[200];
      set.insert_all(views, flags);
      std::copy(flags, flags + views.size(), was_new.begin());
    }
    for (std::size_t k = 0; k < batch.size(); ++k) {
      ASSERT_EQ(static_cast<bool>(was_new[k]), model.insert(batch[k]).second) << batch[k];
    }
    batch.clear();
  }
  EXPECT_EQ(set.size(), model.size());
  const std::vector<std::string> sorted = as_strings(set.sorted());
  ASSERT_TRUE(std::equal(sorted.begin(), sorted.end(), model.begin(), model.end()));
}

INSTANTIATE_TEST_SUITE_P(BatchSizes, LineSetAgainstOrderedSet, testing::Values(1, 7, 64, 65, 200),
                         [](const auto& info) { return "batch_of_" + std::to_string(info.param); });

// ---- Lines made to collide. ----

// With an unkeyed hash these lines would all probe one run of slots: the
// k-th insert would walk k of them, 50,000 lines 1.25e9 slots in all. With
// the keyed hash the longest walk stays near that of as many ordinary lines
// (a few hundred slots, at most 7/8 of them used), far below the 50,000 of
// the flood.
TEST(LineSet, LinesCollidingUnderAnUnkeyedHashStaySpreadOut) {
  constexpr std::size_t kCount = 50000;
  const std::vector<std::string> flood = test_lines::colliding_lines(kCount);
  for (const std::string& line : flood) {
    ASSERT_EQ(test_lines::unkeyed_hash(line), test_lines::unkeyed_hash(flood[0])) << "not a flood";
  }
  std::vector<std::string> ordinary;
  for (std::size_t i = 0; i < kCount; ++i) ordinary.push_back("line " + std::to_string(i));

  LineSet flooded(kSecret), plain(kSecret);
  for (const std::string& line : flood) ASSERT_TRUE(flooded.insert(line));
  for (const std::string& line : flood) ASSERT_FALSE(flooded.insert(line));
  for (const std::string& line : ordinary) ASSERT_TRUE(plain.insert(line));
  EXPECT_EQ(flooded.size(), kCount);
  EXPECT_FALSE(flooded.uses_strong_hash()) << "the fast hash is keyed: no flood for it";
  EXPECT_LE(flooded.longest_probe(), 2 * plain.longest_probe() + 16)
      << "ordinary lines: " << plain.longest_probe();
  EXPECT_LT(flooded.longest_probe(), kCount / 50);

  const std::set<std::string> model(flood.begin(), flood.end());
  EXPECT_EQ(as_strings(flooded.sorted()), std::vector<std::string>(model.begin(), model.end()));
}

// Lines found by trying, as anyone who knew the secret could: all of them
// share the top 13 bits of their fast hash, which place a line in an index
// of 8192 slots (and its first 10, 11, 12 in the smaller ones before), so
// that they share one home slot. The set must notice the run of slots they
// fill and move to the strong hash, after which they spread out. Each new
// line is followed by a repeat of an older one, given one at a time or in
// batches as the run gives them: a batch looks its repeats up before the
// move, in the middle of it, and the set must still know every line after.
// In batches of 2 each batch holds one new line, which the set places where
// its lookup's walk ended: that walk must count towards the move too.
class LinesCollidingUnderTheFastHash : public testing::TestWithParam<std::size_t> {};

TEST_P(LinesCollidingUnderTheFastHash, MoveTheSetToTheStrongHash) {
  const std::size_t batch_size = GetParam();
  constexpr std::size_t kCount = 5000;  // the index has 8192 slots by then
  std::vector<std::string> flood;
  std::string line(16, 'f');
  for (std::uint64_t i = 0; flood.size() < kCount; ++i) {
    std::memcpy(line.data(), &i, 8);
    if (fast_hash(kSecret, line) >> 51 == 77) flood.push_back(line);
  }
  std::vector<std::string_view> input;  // new, repeat, new, repeat, ...
  for (std::size_t i = 0; i < kCount; ++i) {
    input.push_back(flood[i]);
    input.push_back(flood[i / 2]);
  }
  LineSet set(kSecret);
  for (std::size_t start = 0; start < input.size(); start += batch_size) {
    const std::size_t n = std::min(batch_size, input.size() - start);
    bool was_new[64];
    if (batch_size == 1) {
      was_new[0] = set.insert(input[start]);
    } else {
      set.insert_all({&input[start], n}, was_new);
    }
    for (std::size_t k = start; k < start + n; ++k) {
      ASSERT_EQ(was_new[k - start], k % 2 == 0) << k;
    }
    // Before the move, a lookup walks at most as far as the limit.
    ASSERT_LE(set.longest_probe(), 4097u) << start;
  }
  for (const std::string& repeat : flood) ASSERT_FALSE(set.insert(repeat));
  EXPECT_TRUE(set.uses_strong_hash());
  EXPECT_LT(set.longest_probe(), 200u);
  EXPECT_EQ(set.size(), kCount);
  const std::set<std::string> model(flood.begin(), flood.end());
  EXPECT_EQ(as_strings(set.sorted()), std::vector<std::string>(model.begin(), model.end()));
}

INSTANTIATE_TEST_SUITE_P(OneAtATimeAndInBatches, LinesCollidingUnderTheFastHash,
                         testing::Values(1, 2, 64),
                         [](const auto& info) { return "batch_of_" + std::to_string(info.param); });

// A slot's tag is only the top bits of a hash: a lookup that meets a stored
// line with its tag must still compare the bytes, whether it looks up one
// line or a batch that fetched that stored line ahead. With the wide slot
// layout (a set made to take it at once) tags have 24 bits, so that lines
// sharing one with a stored line are quick to find; sharing the top 24 bits
// of the hash, they share the home slot too in an index this small.
TEST(LineSet, ALineWhoseTagMatchesAStoredOneIsStillNew) {
  const std::string stored = "the stored line.";
  const std::uint64_t top = fast_hash(kSecret, stored) >> 40;
  std::vector<std::string> same_tag;
  std::string line = "another line....";
  for (std::uint64_t i = 0; same_tag.size() < 2; ++i) {
    std::memcpy(line.data(), &i, 8);
    if (fast_hash(kSecret, line) >> 40 == top) same_tag.push_back(line);
  }
  for (const bool batch : {false, true}) {
    LineSet set(kSecret, 1);
    ASSERT_TRUE(set.insert(stored));
    const std::string_view lines[] = {same_tag[0], stored, same_tag[1], same_tag[0]};
    bool was_new[4];
    if (batch) {
      set.insert_all(lines, was_new);
    } else {
      for (std::size_t i = 0; i < 4; ++i) was_new[i] = set.insert(lines[i]);
    }
    EXPECT_EQ(std::vector<bool>(was_new, was_new + 4),
              (std::vector<bool>{true, false, true, false}))
        << (batch ? "in a batch" : "one at a time");
    EXPECT_EQ(set.size(), 3u);
  }
}

// Past a size of stored lines the index slots change layout, from 32-bit
// offsets and tags to 40-bit offsets and 24-bit tags (at 4 GiB in a run;
// here at 3 MiB): every line stays found, before, across and after.
TEST(LineSet, KeepsEveryLineAcrossTheChangeOfSlotLayout) {
  LineSet set(kSecret, 3 << 20);
  std::vector<std::string> lines;
  for (int i = 0; i < 200000; ++i) {
    lines.push_back("line number " + std::to_string(i * 7919 % 200000) + " of the test");
  }
  for (std::size_t i = 0; i < lines.size(); ++i) {
    ASSERT_TRUE(set.insert(lines[i])) << i;
    if (i % 97 == 0) {
      ASSERT_FALSE(set.insert(lines[i / 2])) << i;
    }
  }
  for (const std::string& line : lines) ASSERT_FALSE(set.insert(line));
  const std::set<std::string> model(lines.begin(), lines.end());
  EXPECT_EQ(as_strings(set.sorted()), std::vector<std::string>(model.begin(), model.end()));
}

}  // namespace
