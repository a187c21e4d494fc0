#include "line_sort.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <vector>

namespace {

// The first 8 bytes of a line as a big-endian number, zero-padded. Built
// from the bytes themselves, which the compiler turns into one load and a
// byte swap for a line of 8 bytes or more, with no call: the sort of the 2M
// corpus takes 13.7 ms instead of 16.7 (line_set_bench).
std::uint64_t head_of(std::string_view line) {
  const auto* p = reinterpret_cast<const unsigned char*>(line.data());
  std::uint64_t head = 0;
  if (line.size() >= 8) {
    for (std::size_t i = 0; i < 8; ++i) head = head << 8 | p[i];
    return head;
  }
  for (std::size_t i = 0; i < 8; ++i) head = head << 8 | (i < line.size() ? p[i] : 0);
  return head;
}

SortedLine entry_of(const char* record) { return {head_of(line_of(record)), record}; }

// Heads never contradict the order of the lines: where one head runs into
// its padding and the other does not, the padded line is a prefix of the
// other and sorts first anyway. Equal heads fall back to the whole lines;
// std::string_view compares bytes as unsigned char, a shorter line first.
struct InOrder {
  bool operator()(const SortedLine& a, const SortedLine& b) const {
    return a.head != b.head ? a.head < b.head : a.line() < b.line();
  }
};

// The helpers a scatter is given are lambdas, not functions, so that each
// is a type of its own, called directly and inlined.
constexpr auto sort_whole = [](SortedLine* first, SortedLine* last) {
  std::sort(first, last, InOrder());
};

// The bucket of a line: its first two bytes.
constexpr int kBucketBits = 16;
constexpr std::size_t kBuckets = std::size_t{1} << kBucketBits;
constexpr auto bucket_of = [](const SortedLine& entry) -> std::size_t {
  return entry.head >> (64 - kBucketBits);
};

// Within a bucket: the line's third byte, or 0 past its end.
constexpr std::size_t kSubBuckets = 256;
constexpr auto third_byte = [](const SortedLine& entry) -> std::size_t {
  return entry.head >> 40 & 0xff;
};

// A counting scatter. `each(write)` calls write(entry) for every entry and is
// called twice: once to count the entries of each group, once to write each
// to `to`, the groups one after another in ascending order (`group(entry)`
// is below next.size() - 1), the entries of a group in the order given.
// Then sort_group(first, last) is called for every group of two or more.
template <typename Each, typename Group, typename SortGroup>
void scatter(Each each, Group group, std::span<std::size_t> next, SortedLine* to,
             SortGroup sort_group) {
  std::fill(next.begin(), next.end(), 0);
  each([&](const SortedLine& entry) { ++next[group(entry) + 1]; });
  for (std::size_t g = 1; g < next.size(); ++g) next[g] += next[g - 1];
  // next[g] is where group g starts, and then where it fills next; once
  // every entry is written, it is where the group ends.
  each([&](const SortedLine& entry) { to[next[group(entry)]++] = entry; });
  for (std::size_t g = 0, from = 0; g + 1 < next.size(); from = next[g++]) {
    if (next[g] - from > 1) sort_group(to + from, to + next[g]);
  }
}

// Sorts one bucket, whose lines share their first two bytes. std::sort's
// comparisons are branches no predictor can guess, and their number grows
// with the log of the size: a big bucket is first split by the lines' third
// byte, through a scratch copy that stays in cache, so that std::sort only
// sees a few lines at a time. The whole sort of the 10M corpus, about 200
// lines to a bucket, takes 100 ms so instead of 125.
void sort_bucket(SortedLine* first, SortedLine* last, std::vector<SortedLine>& scratch) {
  constexpr std::size_t kSplitAbove = 64;
  if (static_cast<std::size_t>(last - first) <= kSplitAbove) {
    sort_whole(first, last);
    return;
  }
  scratch.assign(first, last);
  std::array<std::size_t, kSubBuckets + 1> next;
  const auto each = [&](auto write) {
    for (const SortedLine& entry : scratch) write(entry);
  };
  scatter(each, third_byte, next, first, sort_whole);
}

}  // namespace

// The entries are placed straight into 65,536 buckets by their first two
// bytes, reading the lines in storage order and writing to as many places as
// there are buckets in use, which stay in cache; each bucket, a few dozen
// lines, is then sorted on its own while it stays in cache. The 394,255
// lines of the 2M corpus take 13 ms so, 32 ms as one sort of the whole
// array (line_set_bench). Fewer lines than a tenth of the buckets are sorted
// whole: clearing and walking the 512 KiB of bucket places would cost a
// small run more than its sort.
void sort_lines(const LineArena& lines, std::span<SortedLine> into) {
  const auto each = [&](auto write) {
    lines.for_each([&](std::uint64_t, const char* record) { write(entry_of(record)); });
  };
  if (into.size() < kBuckets / 10) {
    std::size_t at = 0;
    each([&](const SortedLine& entry) { into[at++] = entry; });
    sort_whole(into.data(), into.data() + into.size());
    return;
  }
  std::vector<std::size_t> next(kBuckets + 1);
  std::vector<SortedLine> scratch;
  scatter(each, bucket_of, next, into.data(), [&](SortedLine* first, SortedLine* last) {
    sort_bucket(first, last, scratch);
  });
}
