#include "line_set.h"

#include <algorithm>
#include <new>

#include "prefetch.h"
#include "short_bytes.h"

namespace {

// An index slot holds a tag (the top bits of the line's hash) above the
// arena offset of the line + 1: 32 bits of each while the arena is below
// 4 GiB, then 24 bits of tag and 40 of offset (1 TiB).
constexpr int kCompactOffsetBits = 32;
constexpr int kWideOffsetBits = 40;
constexpr std::uint64_t kWideOffsetLimit = std::uint64_t{1} << kWideOffsetBits;

constexpr int kInitialIndexBits = 10;
// The index grows when more than 7/8 of its slots are used. While it grows,
// the old and the new slots are held together: 24 bytes per slot of the old
// index, 27.4 bytes per line at that moment.
constexpr std::uint64_t kLoadNumerator = 7;
constexpr std::uint64_t kLoadDenominator = 8;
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

// A walk that only looks for the first empty slot.
constexpr auto kToAnEmptySlot = [](std::uint64_t) { return false; };

std::size_t home_of(std::uint64_t hash, int bits) { return hash >> (64 - bits); }

// Whether the stored line `record` is `line`.
bool holds(const char* record, std::string_view line) {
  const std::string_view stored = line_of(record);
  return stored.size() == line.size() && same_bytes(stored.data(), line.data(), line.size());
}

}  // namespace

LineSet::LineSet(const HashSecret& secret, std::uint64_t compact_arena_bytes)
    : secret_(secret),
      compact_arena_bytes_(std::min(compact_arena_bytes,
                                    std::uint64_t{1} << kCompactOffsetBits)),
      arena_(kWideOffsetLimit),
      slots_(std::size_t{1} << kInitialIndexBits),
      index_bits_(kInitialIndexBits) {
  set_offset_bits(kCompactOffsetBits);
}

LineSet::~LineSet() = default;

void LineSet::set_offset_bits(int bits) {
  offset_bits_ = bits;
  tag_mask_ = ~((std::uint64_t{1} << bits) - 1);
}

std::uint64_t LineSet::hash(std::string_view line) const {
  return strong_ ? strong_hash(secret_, line) : fast_hash(secret_, line);
}

// The one walk of the index, shared by every probe: from the home of `hash`
// among the 2^bits `slots`, over used slots up to the first empty one,
// offering each slot whose tag is the hash's to at_tag(slot), which ends the
// walk there by returning true.
template <typename AtTag>
LineSet::Walk LineSet::walk(const Slots& slots, int bits, std::uint64_t tag_mask,
                            std::uint64_t hash, AtTag at_tag) {
  const std::uint64_t tag = hash & tag_mask;
  const std::size_t mask = slots.size() - 1;
  std::size_t i = home_of(hash, bits);
  std::size_t length = 1;
  for (; slots[i] != 0; i = (i + 1) & mask, ++length) {
    if ((slots[i] & tag_mask) == tag && at_tag(slots[i])) return {i, length, true};
  }
  return {i, length, false};
}

// A walk of the set's own index, which counts towards longest_probe().
template <typename AtTag>
LineSet::Walk LineSet::walk_index(std::uint64_t hash, AtTag at_tag) {
  const Walk walked = walk(slots_, index_bits_, tag_mask_, hash, at_tag);
  longest_probe_ = std::max(longest_probe_, walked.length);
  return walked;
}

// Puts `slot` into the first empty place from the home of `hash` on.
void LineSet::place(Slots& slots, int bits, std::uint64_t tag_mask,
                    std::uint64_t hash, std::uint64_t slot) {
  slots[walk(slots, bits, tag_mask, hash, kToAnEmptySlot).at] = slot;
}

// A place found by an earlier walk still takes a new line of that walk's
// hash while the slots have not been laid out anew and it is still empty:
// the walk would end there again, as slots are only ever filled.
bool LineSet::is_free(Place place) const {
  return place.layout == index_layout_ && place.slot != kNoPlace && slots_[place.slot] == 0;
}

bool LineSet::insert(std::string_view line) {
  return insert(line, hash(line));
}

void LineSet::insert_all(std::span<const std::string_view> lines,
                         bool* was_new) {
  std::uint64_t hashes[kLookahead];
  const char* records[kLookahead];
  Place walk_ends[kLookahead];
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
    for (std::size_t i = 0; i < n; ++i) {
      if (records[i] != nullptr && holds(records[i], batch[i])) {
        was_new[start + i] = false;  // a stored line is never moved or removed
        continue;
      }
      // A line of this batch may have taken the place since (perhaps an
      // earlier copy of this very line), or the index changed.
      if (records[i] == nullptr && is_free(walk_ends[i])) {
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
  prefetch(&slots_[home_of(hash, index_bits_)]);
}

// Reads the slots (fetched by now) and starts fetching the first stored line
// whose tag matches: nearly always the line itself when it is a repeat, of
// `length` bytes then. Its last byte is fetched too, since a record may
// straddle two cache lines; asking for exactly that byte rather than for the
// next cache line keeps the fetches in flight to the ones needed.
//
// The caller compares the record returned with the line, so that a repeat is
// settled without a second walk, and so that the fetch is used: a walk whose
// only outcome is a prefetch may be dropped whole by the compiler. Fetched
// ahead: 50 ns a line of the 2M corpus instead of 57, 56 instead of 73 on
// the 10M corpus.
//
// With no stored line of its tag on the walk, the line is new, and
// *walk_end is the empty slot that ended the walk: where `insert` would
// put it. After a walk so long that `insert` must judge it (kLongProbe),
// *walk_end is kNoPlace instead.
const char* LineSet::fetch_candidate(std::uint64_t hash, std::size_t length,
                                     Place* walk_end) {
  const char* record = nullptr;
  const Walk walked = walk_index(hash, [&](std::uint64_t slot) {
    record = arena_.record_at(offset_in(slot));
    prefetch(record);
    prefetch(record + kRecordLengthSize + length - 1);
    return true;
  });
  if (!walked.found) *walk_end = {walked.length <= kLongProbe ? walked.at : kNoPlace, index_layout_};
  return record;
}

bool LineSet::insert(std::string_view line, std::uint64_t hash) {
  std::size_t false_matches = 0;
  const Walk walked = walk_index(hash, [&](std::uint64_t slot) {
    if (holds(arena_.record_at(offset_in(slot)), line)) return true;
    ++false_matches;
    return false;
  });
  if (walked.found) return false;
  if (!strong_ && (walked.length > kLongProbe || false_matches > kFalseMatches)) {
    use_strong_hash();
    return insert(line, this->hash(line));
  }
  add(line, hash, {walked.at, index_layout_});
  return true;
}

// Stores a new line and indexes it at `at`, the empty slot that ended
// its walk, unless growing made that place stale. Grows before storing, so
// that a failed allocation leaves the set as it was.
void LineSet::add(std::string_view line, std::uint64_t hash, Place at) {
  if ((std::uint64_t{size_} + 1) * kLoadDenominator > slots_.size() * kLoadNumerator) {
    grow_index();
  }
  // The next record may start a new chunk: its offset + 1 must fit a slot.
  if (offset_bits_ == kCompactOffsetBits && arena_.offset_bound() >= compact_arena_bytes_) {
    widen_offsets();
  }
  const std::uint64_t offset = arena_.store(line);
  const std::uint64_t slot = (hash & tag_mask_) | (offset + 1);
  if (is_free(at)) {
    slots_[at.slot] = slot;
  } else {
    place(slots_, index_bits_, tag_mask_, hash, slot);
  }
  ++size_;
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
    if (slot != 0) place(bigger, bits, tag_mask_, slot & tag_mask_, slot);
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

// Walking the arena in storage order reads it sequentially, which is much
// cheaper than following the old slots to scattered records.
void LineSet::rebuild_index(int bits) {
  Slots rebuilt(std::size_t{1} << bits);
  arena_.for_each([&](std::uint64_t offset, const char* record) {
    const std::uint64_t hash = this->hash(line_of(record));
    place(rebuilt, bits, tag_mask_, hash, (hash & tag_mask_) | (offset + 1));
  });
  slots_.swap(rebuilt);
  index_bits_ = bits;
  ++index_layout_;
}

// The entries take the index's memory where it has room for them, while at
// most half its slots are used (46% on the 10M corpus), since new memory
// costs more.
LineSet::SortedLines LineSet::sorted() {
  SortedLines lines = SortedLines::reusing(slots_, size_);
  sort_lines(arena_, {lines.data(), lines.size()});
  return lines;
}
