#ifndef DEDUPE_LINE_SET_H_
#define DEDUPE_LINE_SET_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "large_memory.h"

// The key of the line hash. A run draws a fresh one from the system's random
// source, so that nobody can prepare lines that all land on one hash value
// and make every lookup walk all of them; tests and the fuzzer pass a fixed
// one, so that what they see repeats exactly.
struct HashSecret {
  std::uint64_t k0 = 0;
  std::uint64_t k1 = 0;
};

// The set hashes lines with `fast_hash`, a multiply-fold hash keyed by the
// secret: a few multiplications per line. Should lines still arrive that
// collide under it (seen as a lookup walking far too many slots, or meeting
// too many stored lines with its tag), the set moves for good to
// `strong_hash`, SipHash-1-3, a keyed hash designed so that without the
// secret no one can choose colliding inputs, which costs more per line
// (line_set_bench measures both).
std::uint64_t fast_hash(const HashSecret& secret, std::string_view line);
std::uint64_t strong_hash(const HashSecret& secret, std::string_view line);

// The distinct lines of a run. Lines are only added while the input is read
// and only read back, in order, once it is exhausted, so the set is a hash
// index over an arena of line bytes while collecting, and one sort at the end.
// Each distinct line costs its bytes plus 2 bytes in the arena and 9 to 18
// bytes of index (27 at the moment the index grows, 16 to 18 while
// sorting); a repeated line costs nothing. The last chunk of stored lines
// may hold up to 2 MiB not yet used.
class LineSet {
 public:
  // Index slots hold 32-bit arena offsets until the stored lines near
  // `compact_arena_bytes` (at most, and by default, 4 GiB), then 40-bit ones
  // (1 TiB); tests pass less to see the change.
  explicit LineSet(const HashSecret& secret,
                   std::uint64_t compact_arena_bytes = std::uint64_t{1} << 32);
  ~LineSet();
  LineSet(const LineSet&) = delete;
  LineSet& operator=(const LineSet&) = delete;

  // Stores its own copy of `line` (at most 65535 bytes) unless an equal line
  // is already present; true when the line was new. May throw
  // std::bad_alloc.
  bool insert(std::string_view line);

  // Inserts each of `lines` in order, exactly as `insert` would, and sets
  // was_new[i] to what inserting lines[i] reported. A lookup waits twice for
  // memory, for its index slot and for the stored line it points to; given
  // many lines at once, the set starts those fetches for all of them before
  // it looks any of them up.
  void insert_all(std::span<const std::string_view> lines, bool* was_new);

  std::size_t size() const { return size_; }

  // The most index slots one lookup has walked since the set last changed
  // its hash: with a hash nobody can aim at, a few hundred at most for any
  // input.
  std::size_t longest_probe() const { return longest_probe_; }
  // True once the set has moved to `strong_hash`.
  bool uses_strong_hash() const { return strong_; }

  // One line of the sorted result. Its first 8 bytes ride along as a
  // big-endian number (zero-padded), so that most comparisons of the sort
  // are settled without fetching the line itself from memory.
  struct SortedLine {
    std::uint64_t head;
    const char* record;  // the stored line: its 2-byte length, then its bytes

    std::string_view line() const {
      const auto* length = reinterpret_cast<const unsigned char*>(record);
      return {record + kLengthSize,
              static_cast<std::size_t>(length[0] | length[1] << 8)};
    }
  };

  using SortedLines = LargeArray<SortedLine>;

  // Ends collection: gives up the index (the result may take its memory)
  // and returns every line in ascending unsigned byte order, a shorter line
  // before any line it is a prefix of. The entries point into the set and
  // stay valid while it lives; `insert` must not be called afterwards.
  SortedLines sorted();

 private:
  struct FreeChunk {
    void operator()(char* bytes) const { free_large(bytes, kChunkSize); }
  };
  struct Chunk {
    std::unique_ptr<char[], FreeChunk> bytes;
    std::size_t used = 0;
  };
  using Slots = LargeArray<std::uint64_t>;

  // Whether the stored line `record` is `line`.
  static bool holds(const char* record, std::string_view line);
  std::uint64_t hash(std::string_view line) const;
  bool insert(std::string_view line, std::uint64_t hash);
  void add(std::string_view line, std::uint64_t hash, std::size_t free_slot);
  void prefetch_slot(std::uint64_t hash) const;
  const char* fetch_candidate(std::uint64_t hash, std::size_t length,
                              std::size_t* walk_end);
  std::uint64_t store(std::string_view line);
  const char* record_at(std::uint64_t offset) const {
    return chunks_[offset / kChunkSize].bytes.get() + offset % kChunkSize;
  }
  std::size_t home(std::uint64_t hash) const { return hash >> (64 - index_bits_); }
  std::uint64_t offset_in(std::uint64_t slot) const { return (slot & ~tag_mask_) - 1; }
  static void place(Slots& slots, int bits,
                    std::uint64_t hash, std::uint64_t slot);
  void set_offset_bits(int bits);
  void grow_index();
  void use_strong_hash();
  void widen_offsets();
  void rebuild_index(int bits);
  // Calls visit(offset, record) for every stored line, in storage order.
  template <typename Visit>
  void for_each_record(Visit visit) const {
    for (std::size_t c = 0; c < chunks_.size(); ++c) {
      const char* bytes = chunks_[c].bytes.get();
      for (std::size_t at = 0; at < chunks_[c].used;) {
        const char* record = bytes + at;
        visit(std::uint64_t{c} * kChunkSize + at, record);
        at += kLengthSize + SortedLine{0, record}.line().size();
      }
    }
  }

  // Lines are stored back to back as a 2-byte length and the bytes, in
  // chunks of kChunkSize, one large page each; a record never spans two
  // chunks.
  static constexpr std::size_t kChunkSize = kLargePage;
  static constexpr std::size_t kLengthSize = 2;

  HashSecret secret_;
  std::uint64_t compact_arena_bytes_;
  std::vector<Chunk> chunks_;
  // Open addressing with linear probing from a line's home, the top
  // index_bits_ bits of its hash; 0 marks an empty slot. A used slot holds a
  // tag, the top bits of the hash, above the arena offset of the line + 1 in
  // the low offset_bits_ bits, so most mismatches are rejected without
  // touching the arena.
  Slots slots_;
  int index_bits_;
  int offset_bits_ = 0;
  std::uint64_t tag_mask_ = 0;
  std::size_t size_ = 0;
  // Counts the times the slots were laid out anew (grown or rebuilt): a
  // place found in the index before stays valid while this is unchanged.
  std::uint64_t index_layout_ = 0;
  std::size_t longest_probe_ = 0;
  bool strong_ = false;
};

#endif  // DEDUPE_LINE_SET_H_
