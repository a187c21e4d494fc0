#include "line_set.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <new>

#include "platform/platform.h"

namespace {

// 40 bits of arena offset (1 TiB) and 24 bits of tag in each index slot.
constexpr int kOffsetBits = 40;
constexpr std::uint64_t kOffsetMask = (std::uint64_t{1} << kOffsetBits) - 1;

constexpr std::size_t kInitialSlots = 1024;  // a power of two
// The index grows when more than 7/8 of its slots are used. While it grows,
// the old and the new slots are held together: 24 bytes per slot of the old
// index, 27.4 bytes per line at that moment.
constexpr std::size_t kLoadNumerator = 7;
constexpr std::size_t kLoadDenominator = 8;
// How many lookups insert_all prepares at once.
constexpr std::size_t kLookahead = 64;

std::uint64_t rotate_left(std::uint64_t x, int bits) {
  return (x << bits) | (x >> (64 - bits));
}

// The four words of SipHash's state.
struct SipState {
  std::uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = rotate_left(v1, 13);
    v1 ^= v0;
    v0 = rotate_left(v0, 32);
    v2 += v3;
    v3 = rotate_left(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotate_left(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotate_left(v1, 17);
    v1 ^= v2;
    v2 = rotate_left(v2, 32);
  }
  // One compression round per 8-byte word: the 1 of SipHash-1-3.
  void absorb(std::uint64_t word) {
    v3 ^= word;
    round();
    v0 ^= word;
  }
};

// Eight bytes as a number in the machine's own order: the hash needs to be
// the same only within one run.
std::uint64_t load_word(const void* p) {
  std::uint64_t word;
  std::memcpy(&word, p, 8);
  return word;
}

std::uint64_t tag_of(std::uint64_t hash) { return hash & ~kOffsetMask; }

}  // namespace

HashSecret HashSecret::random() {
  HashSecret secret;
  fill_random(&secret.k0, sizeof secret.k0);
  fill_random(&secret.k1, sizeof secret.k1);
  return secret;
}

// SipHash-1-3: one round per word, three to finish. Lines are short and
// every one is hashed once per occurrence, so the lighter round count of
// the family is the one used: it keeps its resistance to chosen inputs
// while costing about as much as a plain multiply-and-shift hash.
std::uint64_t hash_line(const HashSecret& secret, std::string_view line) {
  SipState s{secret.k0 ^ 0x736f6d6570736575ULL, secret.k1 ^ 0x646f72616e646f6dULL,
             secret.k0 ^ 0x6c7967656e657261ULL, secret.k1 ^ 0x7465646279746573ULL};
  const char* p = line.data();
  std::size_t n = line.size();
  for (; n >= 8; p += 8, n -= 8) s.absorb(load_word(p));
  unsigned char tail[8] = {};
  std::memcpy(tail, p, n);
  tail[7] = static_cast<unsigned char>(line.size());
  s.absorb(load_word(tail));
  s.v2 ^= 0xff;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

LineSet::LineSet(const HashSecret& secret)
    : secret_(secret), slots_(kInitialSlots, 0) {}

LineSet::~LineSet() = default;

bool LineSet::insert(std::string_view line) {
  return insert(line, hash_line(secret_, line));
}

void LineSet::insert_all(std::span<const std::string_view> lines,
                         bool* was_new) {
  std::uint64_t hashes[kLookahead];
  for (std::size_t start = 0; start < lines.size(); start += kLookahead) {
    const std::size_t n = std::min(kLookahead, lines.size() - start);
    for (std::size_t i = 0; i < n; ++i) {
      hashes[i] = hash_line(secret_, lines[start + i]);
      prefetch_slot(hashes[i]);
    }
    for (std::size_t i = 0; i < n; ++i) prefetch_line(hashes[i]);
    for (std::size_t i = 0; i < n; ++i) {
      was_new[start + i] = insert(lines[start + i], hashes[i]);
    }
  }
}

void LineSet::prefetch_slot(std::uint64_t hash) const {
  __builtin_prefetch(&slots_[hash & (slots_.size() - 1)]);
}

// Reads the slots (fetched by now) and starts fetching the first stored line
// whose tag matches: the one the lookup will compare.
void LineSet::prefetch_line(std::uint64_t hash) const {
  const std::uint64_t tag = tag_of(hash);
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = hash & mask; slots_[i] != 0; i = (i + 1) & mask) {
    if ((slots_[i] & ~kOffsetMask) == tag) {
      const char* record = record_at((slots_[i] & kOffsetMask) - 1);
      __builtin_prefetch(record);
      __builtin_prefetch(record + 63);  // a line may straddle two cache lines
      return;
    }
  }
}

bool LineSet::insert(std::string_view line, std::uint64_t hash) {
  const std::uint64_t tag = tag_of(hash);
  const std::size_t mask = slots_.size() - 1;
  std::size_t probe = 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask, ++probe) {
    const std::uint64_t slot = slots_[i];
    if (slot == 0) break;
    if ((slot & ~kOffsetMask) == tag &&
        line_at((slot & kOffsetMask) - 1) == line) {
      longest_probe_ = std::max(longest_probe_, probe);
      return false;
    }
  }
  longest_probe_ = std::max(longest_probe_, probe);
  // Grow before storing, so that a failed allocation leaves the set as it was.
  if ((size_ + 1) * kLoadDenominator > slots_.size() * kLoadNumerator) {
    grow_index();
  }
  const std::uint64_t offset = store(line);
  const std::size_t new_mask = slots_.size() - 1;
  std::size_t i = hash & new_mask;
  while (slots_[i] != 0) i = (i + 1) & new_mask;
  slots_[i] = tag | (offset + 1);
  ++size_;
  return true;
}

std::uint64_t LineSet::store(std::string_view line) {
  const std::size_t need = kLengthSize + line.size();
  assert(line.size() <= 0xffff);
  if (chunks_.empty() || kChunkSize - chunks_.back().used < need) {
    // A slot has room for offsets below 1 TiB; past that the set is full.
    if ((chunks_.size() + 1) * kChunkSize > kOffsetMask) throw std::bad_alloc();
    chunks_.reserve(chunks_.size() + 1);
    chunks_.push_back({std::unique_ptr<char[]>(new char[kChunkSize]), 0});
  }
  Chunk& chunk = chunks_.back();
  char* record = chunk.bytes.get() + chunk.used;
  record[0] = static_cast<char>(line.size() & 0xff);
  record[1] = static_cast<char>(line.size() >> 8);
  std::memcpy(record + kLengthSize, line.data(), line.size());
  const std::uint64_t offset = (chunks_.size() - 1) * kChunkSize + chunk.used;
  chunk.used += need;
  return offset;
}

void LineSet::grow_index() {
  std::vector<std::uint64_t> bigger(slots_.size() * 2, 0);
  const std::size_t mask = bigger.size() - 1;
  // Walking the arena in storage order reads it sequentially, which is much
  // cheaper than following the old slots to scattered records.
  for_each_record([&](std::uint64_t offset, const char* record) {
    const std::uint64_t hash =
        hash_line(secret_, SortedLine{0, record}.line());
    std::size_t i = hash & mask;
    while (bigger[i] != 0) i = (i + 1) & mask;
    bigger[i] = tag_of(hash) | (offset + 1);
  });
  slots_.swap(bigger);
}

std::vector<LineSet::SortedLine> LineSet::sorted() {
  std::vector<std::uint64_t>().swap(slots_);
  std::vector<SortedLine> lines;
  lines.reserve(size_);
  for_each_record([&](std::uint64_t, const char* record) {
    const std::string_view line = SortedLine{0, record}.line();
    std::uint64_t head = 0;
    for (std::size_t i = 0; i < 8; ++i) {
      head = head << 8 | (i < line.size() ? static_cast<unsigned char>(line[i]) : 0);
    }
    lines.push_back({head, record});
  });
  // Heads never contradict the order of the lines: where one head runs into
  // its padding and the other does not, the padded line is a prefix of the
  // other and sorts first anyway. Equal heads fall back to the whole lines;
  // std::string_view compares bytes as unsigned char, a shorter line first.
  std::sort(lines.begin(), lines.end(),
            [](const SortedLine& a, const SortedLine& b) {
              return a.head != b.head ? a.head < b.head : a.line() < b.line();
            });
  return lines;
}
