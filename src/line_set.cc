#include "line_set.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <new>

#include "platform/platform.h"
#include "prefetch.h"
#include "short_bytes.h"

namespace {

// An index slot holds a tag (the top bits of the line's hash) above the
// arena offset of the line + 1: 32 bits of each while the arena is below
// 4 GiB, then 24 bits of tag and 40 of offset (1 TiB).
constexpr int kCompactOffsetBits = 32;
constexpr int kWideOffsetBits = 40;
constexpr std::uint64_t kWideOffsetLimit = std::uint64_t{1} << kWideOffsetBits;

// The index grows when more than 7/8 of its slots are used. While it grows,
// the old and the new slots are held together: 24 bytes per slot of the old
// index, 27.4 bytes per line at that moment.
constexpr std::size_t kLoadNumerator = 7;
constexpr std::size_t kLoadDenominator = 8;
// How many lookups insert_all prepares at once: it hashes them all and
// starts fetching their index slots first.
constexpr std::size_t kLookahead = 64;

// Signs that lines were made to collide under the fast hash, seen by one
// lookup: more slots walked than the longest run of used slots that random
// hash values leave at 7/8 load even in an index of 2^30 slots (about 2,400),
// or more stored lines whose tag matched and whose bytes did not than random
// values give in a whole run (only lines with the same home can match, and
// on average fewer than one shares it).
constexpr std::size_t kLongProbe = 4096;
constexpr std::size_t kFalseMatches = 16;
// No slot: where a lookup's walk gives no place for a new line.
constexpr std::size_t kNoPlace = ~std::size_t{0};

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

constexpr int kInitialIndexBits = 10;

}  // namespace


// SipHash-1-3: one round per word, three to finish, the lighter round count
// of a family of keyed hashes made for tables that face chosen inputs.
std::uint64_t strong_hash(const HashSecret& secret, std::string_view line) {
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

namespace {

// The 128-bit product of a and b, its two halves folded into one.
std::uint64_t fold_multiply(std::uint64_t a, std::uint64_t b) {
#if defined(__SIZEOF_INT128__)
  __extension__ using Wide = unsigned __int128;
  const Wide product = static_cast<Wide>(a) * b;
  return static_cast<std::uint64_t>(product) ^
         static_cast<std::uint64_t>(product >> 64);
#else
  const std::uint64_t a_lo = a & 0xffffffff, a_hi = a >> 32;
  const std::uint64_t b_lo = b & 0xffffffff, b_hi = b >> 32;
  const std::uint64_t lo_lo = a_lo * b_lo, hi_lo = a_hi * b_lo;
  const std::uint64_t lo_hi = a_lo * b_hi, hi_hi = a_hi * b_hi;
  const std::uint64_t middle = (lo_lo >> 32) + (hi_lo & 0xffffffff) + lo_hi;
  const std::uint64_t low = (middle << 32) | (lo_lo & 0xffffffff);
  const std::uint64_t high = hi_hi + (hi_lo >> 32) + (middle >> 32);
  return low ^ high;
#endif
}

// Mixed into the secret's two words, so that each fold of a line is keyed
// differently from the others.
constexpr std::uint64_t kFoldMix[3][2] = {
    {0xa0761d6478bd642fULL, 0xe7037ed1a0b428dbULL},
    {0x8ebc6af09c88c6e3ULL, 0x589965cc75374cc3ULL},
    {0x1d8e4e27c47d124fULL, 0x72be5d74f27b896fULL},
};

std::uint64_t load_half(const char* p) {
  std::uint32_t word;
  std::memcpy(&word, p, 4);
  return word;
}

// Four keyed folds of two words each, independent of each other, and one
// more to join them. The words are read as short_bytes.h reads them, so
// that lines of these lengths, nearly nine in ten, take no branch on their
// length: with the comparison done so too, the set's branch misses on the
// 200K corpus went from 3.3 to 1.9 a line (cachegrind).
std::uint64_t hash_8_to_64(const HashSecret& secret, const char* p, std::size_t size) {
  const auto fold = [&](std::size_t k, std::uint64_t key0, std::uint64_t key1) {
    return fold_multiply(clamped_word(p, size, k) ^ key0, clamped_word(p, size, k + 1) ^ key1);
  };
  const std::uint64_t a = fold(0, secret.k0, secret.k1);
  const std::uint64_t b = fold(2, secret.k0 ^ kFoldMix[0][0], secret.k1 ^ kFoldMix[0][1]);
  const std::uint64_t c = fold(4, secret.k0 ^ kFoldMix[1][0], secret.k1 ^ kFoldMix[1][1]);
  const std::uint64_t d = fold(6, secret.k0 ^ kFoldMix[2][0], secret.k1 ^ kFoldMix[2][1]);
  return fold_multiply(a ^ c ^ size, b ^ d ^ secret.k1);
}

}  // namespace

// Lines of 8 to 64 bytes go through hash_8_to_64. Any other line is taken
// in 16-byte steps, each folding the 128-bit product of two words, both
// mixed with the secret or the state, into the state; a line of more than
// 16 bytes ends with its last 16 bytes, read again where they overlap the
// steps before.
std::uint64_t fast_hash(const HashSecret& secret, std::string_view line) {
  const char* p = line.data();
  const std::size_t size = line.size();
  if (is_short(size)) return hash_8_to_64(secret, p, size);
  const std::uint64_t k2 = secret.k0 ^ kFoldMix[0][0];
  const std::uint64_t k3 = secret.k1 ^ kFoldMix[0][1];
  std::uint64_t h = secret.k0 ^ size;
  std::uint64_t a = 0, b = 0;
  if (size > 16) {
    const char* last = p + size - 16;
    for (; p < last; p += 16) {
      h = fold_multiply(load_word(p) ^ secret.k1, load_word(p + 8) ^ h);
    }
    a = load_word(last);
    b = load_word(last + 8);
  } else if (size >= 4) {
    a = load_half(p);
    b = load_half(p + size - 4);
  } else if (size > 0) {
    a = static_cast<std::uint64_t>(static_cast<unsigned char>(p[0])) << 16 |
        static_cast<std::uint64_t>(static_cast<unsigned char>(p[size / 2])) << 8 |
        static_cast<unsigned char>(p[size - 1]);
  }
  h = fold_multiply(a ^ k2, b ^ h);
  return fold_multiply(h ^ secret.k1, size ^ k3);
}

bool LineSet::holds(const char* record, std::string_view line) {
  const std::string_view stored = SortedLine{0, record}.line();
  return stored.size() == line.size() && same_bytes(stored.data(), line.data(), line.size());
}

LineSet::LineSet(const HashSecret& secret, std::uint64_t compact_arena_bytes)
    : secret_(secret),
      compact_arena_bytes_(std::min(compact_arena_bytes,
                                    std::uint64_t{1} << kCompactOffsetBits)),
      slots_(std::size_t{1} << kInitialIndexBits),
      index_bits_(kInitialIndexBits) {
  set_offset_bits(kCompactOffsetBits);
}

void LineSet::set_offset_bits(int bits) {
  offset_bits_ = bits;
  tag_mask_ = ~((std::uint64_t{1} << bits) - 1);
}

LineSet::~LineSet() = default;

std::uint64_t LineSet::hash(std::string_view line) const {
  return strong_ ? strong_hash(secret_, line) : fast_hash(secret_, line);
}

bool LineSet::insert(std::string_view line) {
  return insert(line, hash(line));
}

void LineSet::insert_all(std::span<const std::string_view> lines,
                         bool* was_new) {
  std::uint64_t hashes[kLookahead];
  const char* records[kLookahead];
  std::size_t walk_ends[kLookahead];
  for (std::size_t start = 0; start < lines.size(); start += kLookahead) {
    const std::size_t n = std::min(kLookahead, lines.size() - start);
    const std::string_view* batch = &lines[start];
    const bool strong = strong_;
    for (std::size_t i = 0; i < n; ++i) {
      hashes[i] = hash(batch[i]);
      prefetch_slot(hashes[i]);
    }
    for (std::size_t i = 0; i < n; ++i) {
      records[i] = fetch_candidate(hashes[i], batch[i].size(), &walk_ends[i]);
    }
    const std::uint64_t layout = index_layout_;
    for (std::size_t i = 0; i < n; ++i) {
      if (records[i] != nullptr && holds(records[i], batch[i])) {
        was_new[start + i] = false;  // a stored line is never moved or removed
        continue;
      }
      // A new line goes where its walk ended unless the slots were laid out
      // anew since, or a line of this batch took that place (perhaps an
      // earlier copy of this very line): `insert` would walk to the same
      // place, as slots are only ever filled.
      if (records[i] == nullptr && walk_ends[i] != kNoPlace && index_layout_ == layout &&
          slots_[walk_ends[i]] == 0) {
        add(batch[i], hashes[i], walk_ends[i]);
        was_new[start + i] = true;
        continue;
      }
      // After a change of hash, the values computed before it are void.
      const std::uint64_t h = strong == strong_ ? hashes[i] : hash(batch[i]);
      was_new[start + i] = insert(batch[i], h);
    }
  }
}

void LineSet::prefetch_slot(std::uint64_t hash) const {
  prefetch(&slots_[home(hash)]);
}

// Reads the slots (fetched by now) and starts fetching the first stored line
// whose tag matches: nearly always the line itself when it is a repeat, of
// `length` bytes then. Its last byte is fetched too, since a record may
// straddle two cache lines; asking for exactly that byte rather than for the
// next cache line keeps the fetches in flight to the ones needed.
//
// The caller compares the record returned with the line, so that a repeat is
// settled without a second walk; that use is also what keeps the fetch: a
// walk whose only outcome is a prefetch may be dropped whole by the compiler
// (a prefetch is no effect it has to keep), and g++ 12 at -O3 did drop it,
// so that no stored line was ever fetched ahead and every lookup of a repeat
// waited for its line (perf: 80% of insert's time on loading its length).
// Fetched for real, the set took 50 ns a line of the 2M corpus instead of 57,
// and 56 instead of 73 on the 10M corpus.
//
// With no stored line of its tag on the walk, the line is new, and
// *walk_end is the empty slot that ended the walk: where `insert` would
// put it. After a walk so long that `insert` must judge it (kLongProbe),
// *walk_end is kNoPlace instead.
const char* LineSet::fetch_candidate(std::uint64_t hash, std::size_t length,
                                     std::size_t* walk_end) {
  const std::uint64_t tag = hash & tag_mask_;
  const std::size_t mask = slots_.size() - 1;
  std::size_t probe = 1;
  std::size_t i = home(hash);
  for (; slots_[i] != 0; i = (i + 1) & mask, ++probe) {
    if ((slots_[i] & tag_mask_) == tag) {
      const char* record = record_at(offset_in(slots_[i]));
      prefetch(record);
      prefetch(record + kLengthSize + length - 1);
      longest_probe_ = std::max(longest_probe_, probe);
      return record;
    }
  }
  longest_probe_ = std::max(longest_probe_, probe);
  *walk_end = probe <= kLongProbe ? i : kNoPlace;
  return nullptr;
}

bool LineSet::insert(std::string_view line, std::uint64_t hash) {
  const std::uint64_t tag = hash & tag_mask_;
  const std::size_t mask = slots_.size() - 1;
  std::size_t probe = 1;
  std::size_t false_matches = 0;
  std::size_t i = home(hash);
  for (;; i = (i + 1) & mask, ++probe) {
    const std::uint64_t slot = slots_[i];
    if (slot == 0) break;
    if ((slot & tag_mask_) == tag) {
      if (holds(record_at(offset_in(slot)), line)) {
        longest_probe_ = std::max(longest_probe_, probe);
        return false;
      }
      ++false_matches;
    }
  }
  longest_probe_ = std::max(longest_probe_, probe);
  if (!strong_ && (probe > kLongProbe || false_matches > kFalseMatches)) {
    use_strong_hash();
    return insert(line, this->hash(line));
  }
  add(line, hash, i);
  return true;
}

// Stores a new line and indexes it at `free_slot`, the empty slot that ended
// its walk. Grows before storing, so that a failed allocation leaves the set
// as it was; unless the index changed, the line goes to `free_slot` without
// walking again.
void LineSet::add(std::string_view line, std::uint64_t hash, std::size_t free_slot) {
  const std::uint64_t layout = index_layout_;
  if ((size_ + 1) * kLoadDenominator > slots_.size() * kLoadNumerator) grow_index();
  // The next record may start a new chunk: its offset + 1 must fit a slot.
  if (offset_bits_ == kCompactOffsetBits &&
      (std::uint64_t{chunks_.size()} + 1) * kChunkSize >= compact_arena_bytes_) {
    widen_offsets();
  }
  const std::uint64_t offset = store(line);
  const std::uint64_t slot = (hash & tag_mask_) | (offset + 1);
  if (index_layout_ != layout) {
    place(slots_, index_bits_, hash, slot);
  } else {
    slots_[free_slot] = slot;
  }
  ++size_;
}

std::uint64_t LineSet::store(std::string_view line) {
  const std::size_t need = kLengthSize + line.size();
  assert(line.size() <= 0xffff);
  if (chunks_.empty() || kChunkSize - chunks_.back().used < need) {
    // A slot has room for offsets below 1 TiB; past that the set is full.
    if ((std::uint64_t{chunks_.size()} + 1) * kChunkSize >= kWideOffsetLimit) {
      throw std::bad_alloc();
    }
    chunks_.reserve(chunks_.size() + 1);
    chunks_.push_back({decltype(Chunk::bytes)(static_cast<char*>(allocate_large(kChunkSize))), 0});
  }
  Chunk& chunk = chunks_.back();
  char* record = chunk.bytes.get() + chunk.used;
  record[0] = static_cast<char>(line.size() & 0xff);
  record[1] = static_cast<char>(line.size() >> 8);
  copy_bytes(record + kLengthSize, line.data(), line.size());
  const std::uint64_t offset = (std::uint64_t{chunks_.size()} - 1) * kChunkSize + chunk.used;
  chunk.used += need;
  return offset;
}

// Puts `slot` into the first free place from the home of `hash` on, in an
// index of 2^bits slots.
void LineSet::place(Slots& slots, int bits,
                    std::uint64_t hash, std::uint64_t slot) {
  const std::size_t mask = slots.size() - 1;
  std::size_t i = hash >> (64 - bits);
  while (slots[i] != 0) i = (i + 1) & mask;
  slots[i] = slot;
}

// A line's home is the top bits of its hash, and so are the tag bits of its
// slot: doubling the index needs one more of those bits, which the tag holds
// while the index has at most 2^(64 - offset bits) slots. The bigger index
// is then built from the old one alone, in one pass in slot order whose
// writes land near each other (a line's new home is twice its old one or
// next to it), without reading a stored line: on the 10M corpus growing took
// 190 ms when every line was hashed again and placed anywhere.
void LineSet::grow_index() {
  const int bits = index_bits_ + 1;
  if (bits > 64 - offset_bits_) {
    rebuild_index(bits);
    return;
  }
  Slots bigger(std::size_t{1} << bits);
  for (const std::uint64_t slot : slots_) {
    if (slot != 0) place(bigger, bits, slot & tag_mask_, slot);
  }
  slots_.swap(bigger);
  index_bits_ = bits;
  ++index_layout_;
}

// Lines made to collide under the fast hash were found: from now on the set
// uses the keyed hash made for such input. Rebuilding the index costs one
// pass over the stored lines, once per run at most.
void LineSet::use_strong_hash() {
  strong_ = true;
  longest_probe_ = 0;
  rebuild_index(index_bits_);
}

// The arena nears 4 GiB: slots take 40-bit offsets from now on, with the
// tags 8 bits shorter.
void LineSet::widen_offsets() {
  set_offset_bits(kWideOffsetBits);
  rebuild_index(index_bits_);
}

void LineSet::rebuild_index(int bits) {
  Slots rebuilt(std::size_t{1} << bits);
  // Walking the arena in storage order reads it sequentially, which is much
  // cheaper than following the old slots to scattered records.
  for_each_record([&](std::uint64_t offset, const char* record) {
    const std::uint64_t hash = this->hash(SortedLine{0, record}.line());
    place(rebuilt, bits, hash, (hash & tag_mask_) | (offset + 1));
  });
  slots_.swap(rebuilt);
  index_bits_ = bits;
  ++index_layout_;
}

namespace {

// The first 8 bytes of a line as a big-endian number, zero-padded. Built
// from the bytes themselves, which the compiler turns into one load and a
// byte swap for a line of 8 bytes or more: the copy into a padded buffer
// that this replaced called memcpy for every line, twice a sort
// (line_set_bench: the sort of the 2M corpus 16.7 -> 13.7 ms).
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

// The bucket of a line: its first two bytes.
constexpr int kBucketBits = 16;
std::size_t bucket_of(std::uint64_t head) { return head >> (64 - kBucketBits); }

// Sorts one bucket, whose lines share their first two bytes. std::sort's
// comparisons are branches no predictor can guess, and their number grows
// with the log of the size: a big bucket is first split by the lines' third
// byte, through a scratch copy that stays in cache, so that std::sort only
// sees a few lines at a time. On the 10M corpus, about 200 lines to a
// bucket, the whole sort went from 125 to 100 ms.
template <typename Less>
void sort_bucket(LineSet::SortedLine* first, LineSet::SortedLine* last,
                 std::vector<LineSet::SortedLine>& scratch, Less less) {
  constexpr std::size_t kSplitAbove = 64;
  if (static_cast<std::size_t>(last - first) <= kSplitAbove) {
    std::sort(first, last, less);
    return;
  }
  const auto third_byte = [](const LineSet::SortedLine& entry) {
    return static_cast<std::size_t>(entry.head >> 40 & 0xff);
  };
  std::size_t next[257] = {};  // where each sub-bucket fills next
  for (const auto* entry = first; entry != last; ++entry) ++next[third_byte(*entry) + 1];
  for (std::size_t b = 1; b <= 256; ++b) next[b] += next[b - 1];
  scratch.assign(first, last);
  for (const LineSet::SortedLine& entry : scratch) first[next[third_byte(entry)]++] = entry;
  for (std::size_t b = 0, from = 0; b < 256; from = next[b++]) {
    if (next[b] - from > 1) std::sort(first + from, first + next[b], less);
  }
}

}  // namespace

// Sorting is done in two steps. The entries are placed straight into 65,536
// buckets by their first two bytes: one pass over the stored lines counts
// each bucket, a second writes each entry where its bucket's next place is
// (both passes read the lines in storage order, and the writes go to as many
// places as there are buckets in use, which stay in cache). Each bucket, a
// few dozen lines, is then sorted on its own while it stays in cache. The
// 394,255 lines of the 2M corpus took 32 ms as one sort of the whole array,
// 13 ms so (line_set_bench). A set of fewer lines than a tenth of the
// buckets is sorted whole: clearing and walking the 512 KiB of bucket
// places would cost a small run more than its sort. The entries take the
// index's memory where it has room for them, while at most half its slots
// are used (46% on the 10M corpus), since new memory costs more.
LineSet::SortedLines LineSet::sorted() {
  SortedLines lines = SortedLines::reusing(slots_, size_);
  // Heads never contradict the order of the lines: where one head runs into
  // its padding and the other does not, the padded line is a prefix of the
  // other and sorts first anyway. Equal heads fall back to the whole lines;
  // std::string_view compares bytes as unsigned char, a shorter line first.
  const auto less = [](const SortedLine& a, const SortedLine& b) {
    return a.head != b.head ? a.head < b.head : a.line() < b.line();
  };
  constexpr std::size_t kBuckets = std::size_t{1} << kBucketBits;
  const auto entry = [](const char* record) {
    return SortedLine{head_of(SortedLine{0, record}.line()), record};
  };
  if (size_ < kBuckets / 10) {
    std::size_t at = 0;
    for_each_record([&](std::uint64_t, const char* record) { lines[at++] = entry(record); });
    std::sort(lines.begin(), lines.end(), less);
    return lines;
  }
  std::vector<std::size_t> next(kBuckets + 1, 0);  // the next place in each bucket
  for_each_record([&](std::uint64_t, const char* record) {
    ++next[bucket_of(entry(record).head) + 1];
  });
  for (std::size_t b = 1; b <= kBuckets; ++b) next[b] += next[b - 1];
  for_each_record([&](std::uint64_t, const char* record) {
    const SortedLine line = entry(record);
    lines[next[bucket_of(line.head)]++] = line;
  });
  // Each bucket's next place is now where the next bucket starts.
  std::vector<SortedLine> scratch;
  for (std::size_t b = 0, from = 0; b < kBuckets; from = next[b++]) {
    if (next[b] - from > 1) sort_bucket(&lines[from], lines.data() + next[b], scratch, less);
  }
  return lines;
}
