#include "line_set.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

// A fixed key, so that every run of these tests walks the same slots.
constexpr HashSecret kSecret{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};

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

TEST(LineSet, SortsByUnsignedBytesShorterPrefixFirst) {
  LineSet set(kSecret);
  for (const char* line : {"b", "\x81\x40", "ab", "a", "B", "\x7f", "\x80", "\xff", "a\x80", "a\x01"}) {
    set.insert(line);
  }
  EXPECT_EQ(as_strings(set.sorted()),
            (std::vector<std::string>{"B", "a", "a\x01", "ab", "a\x80", "b",
                                      "\x7f", "\x80", "\x81\x40", "\xff"}));
}


// The hash reads lines of 8 to 64 bytes as eight words at offsets clamped
// to the line's end, and other lengths in other ways. At every length around
// and between those bounds, a line that differs from another in any single
// byte hashes to another value, and the set keeps both, one at a time or in
// batches.
TEST(LineSet, EveryByteCountsAtEveryLength) {
  std::vector<std::string> lines;
  for (std::size_t size = 0; size <= 80; ++size) {
    std::string base(size, '\0');
    for (std::size_t i = 0; i < size; ++i) base[i] = static_cast<char>('a' + i % 26);
    lines.push_back(base);
    std::set<std::uint64_t> hashes = {fast_hash(kSecret, base)};
    for (std::size_t at = 0; at < size; ++at) {
      for (const char changed : {'\0', '\x81'}) {
        std::string other = base;
        other[at] = changed;
        EXPECT_TRUE(hashes.insert(fast_hash(kSecret, other)).second)
            << "size " << size << ", byte " << at;
        lines.push_back(other);
      }
    }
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

// The sort settles most comparisons on the first 8 bytes alone: lines that
// are prefixes of each other around that length, that differ only after it,
// that hold bytes above 0x7f or NULs in it, must still come out in order,
// whether the set is small enough to be sorted whole or, among 10,000 more
// lines, sorted in buckets of its first two bytes.
TEST(LineSet, SortsAcrossTheFirstEightBytes) {
  std::vector<std::string> lines = {
      "abcdefg", "abcdefgh", "abcdefghi", "abcdefgh\x01", "abcdefgh\xff",
      "abcdefg\xff", "abcdefg\x01", "\xff\xff\xff\xff\xff\xff\xff\xff",
      "\xff\xff\xff\xff\xff\xff\xff\xff\x00", "\x7f\xff", "\x80\x00",
      std::string("a\0", 2), "a", std::string("a\0b", 3), std::string(8, '\0'),
      std::string(9, '\0'), "z", "abcdefghijklmnop", "abcdefghijklmnoo"};
  for (const std::size_t more : {0, 10000}) {
    for (std::size_t i = 0; i < more; ++i) lines.push_back("abc" + std::to_string(i * 7919));
    LineSet set(kSecret);
    for (const std::string& line : lines) set.insert(line);
    const std::set<std::string> model(lines.begin(), lines.end());
    EXPECT_EQ(as_strings(set.sorted()), std::vector<std::string>(model.begin(), model.end()))
        << more << " more lines";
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

// A plain unkeyed hash of the multiply-xorshift kind: each 8-byte word is
// folded in and mixed by a step that can be undone, so anyone can compute,
// for any start of a line, the word that sends it to a chosen hash value.
std::uint64_t mix(std::uint64_t h) {
  h ^= h >> 32;
  h *= 0xd6e8feb86659fd93ULL;
  return h ^ (h >> 32);
}

std::uint64_t unmix(std::uint64_t h) {
  // The inverse of the odd multiplier modulo 2^64, by Newton's iteration.
  const std::uint64_t m = 0xd6e8feb86659fd93ULL;
  std::uint64_t inverse = m;
  for (int i = 0; i < 6; ++i) inverse *= 2 - m * inverse;
  h ^= h >> 32;  // x ^ (x >> 32) is its own inverse
  h *= inverse;
  return h ^ (h >> 32);
}

std::uint64_t unkeyed_hash(std::string_view line) {
  std::uint64_t h = 0x9e3779b97f4a7c15ULL ^ line.size();
  for (std::size_t at = 0; at < line.size(); at += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, line.data() + at, std::min<std::size_t>(8, line.size() - at));
    h = mix(h ^ word);
  }
  return mix(h + 0x632be59bd9b4e019ULL);
}

// `count` distinct 16-byte lines that all share one unkeyed hash value: the
// first word counts up, the second undoes whatever the first did.
std::vector<std::string> colliding_lines(std::size_t count) {
  const std::uint64_t target = 0x0123456789abcdefULL;
  std::vector<std::string> lines;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t first = i * 0x0101010101010101ULL + 0x4141414141414141ULL;
    const std::uint64_t after_first = mix((0x9e3779b97f4a7c15ULL ^ 16) ^ first);
    const std::uint64_t second = unmix(target) ^ after_first;
    std::string line(16, '\0');
    std::memcpy(line.data(), &first, 8);
    std::memcpy(line.data() + 8, &second, 8);
    lines.push_back(line);
  }
  return lines;
}

// With an unkeyed hash these lines would all probe one run of slots: the
// k-th insert would walk k of them, 50,000 lines 1.25e9 slots in all. With
// the keyed hash the longest walk stays near that of as many ordinary lines
// (a few hundred slots, at most 7/8 of them used), far below the 50,000 of
// the flood.
TEST(LineSet, LinesCollidingUnderAnUnkeyedHashStaySpreadOut) {
  constexpr std::size_t kCount = 50000;
  const std::vector<std::string> flood = colliding_lines(kCount);
  for (const std::string& line : flood) {
    ASSERT_EQ(unkeyed_hash(line), unkeyed_hash(flood[0])) << "not a flood";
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

// Both hashes are keyed: another secret gives other values, and the same
// secret the same values again.
TEST(LineSet, HashesDependOnTheSecret) {
  const HashSecret other{kSecret.k0 ^ 1, kSecret.k1};
  const HashSecret other_k1{kSecret.k0, kSecret.k1 ^ 1};
  for (auto* hash : {&fast_hash, &strong_hash}) {
    int differ = 0;
    for (const std::string& line : colliding_lines(64)) {
      EXPECT_EQ(hash(kSecret, line), hash(kSecret, line));
      differ += hash(kSecret, line) != hash(other, line);
      differ += hash(kSecret, line) != hash(other_k1, line);
    }
    EXPECT_EQ(differ, 128);
    EXPECT_NE(hash(kSecret, ""), hash(kSecret, std::string(1, '\0')));
    EXPECT_NE(hash(kSecret, "ab"), hash(kSecret, std::string("ab\0", 3)));
  }
}
}  // namespace
