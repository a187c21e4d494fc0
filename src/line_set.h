#ifndef DEDUPE_LINE_SET_H_
#define DEDUPE_LINE_SET_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "large_memory.h"
#include "line_arena.h"
#include "line_hash.h"
#include "line_sort.h"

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

  using SortedLine = ::SortedLine;
  using SortedLines = ::SortedLines;

  // Ends collection: gives up the index (the result may take its memory)
  // and returns every line in ascending unsigned byte order, a shorter line
  // before any line it is a prefix of. The entries point into the set and
  // stay valid while it lives; `insert` must not be called afterwards.
  SortedLines sorted();

 private:
  using Slots = LargeArray<std::uint64_t>;

  // A slot where a walk of the index ended, found while the slots had been
  // laid out `layout` times.
  struct Place {
    std::size_t slot;
    std::uint64_t layout;
  };
  // Where a walk stopped (`found`: at a used slot it was looking for, else
  // at the first empty one), and how many slots it walked.
  struct Walk {
    std::size_t at;
    std::size_t length;
    bool found;
  };

  template <typename AtTag>
  static Walk walk(const Slots& slots, int bits, std::uint64_t tag_mask,
                   std::uint64_t hash, AtTag at_tag);
  template <typename AtTag>
  Walk walk_index(std::uint64_t hash, AtTag at_tag);
  static void place(Slots& slots, int bits, std::uint64_t tag_mask,
                    std::uint64_t hash, std::uint64_t slot);
  bool is_free(Place place) const;

  std::uint64_t hash(std::string_view line) const;
  bool insert(std::string_view line, std::uint64_t hash);
  void add(std::string_view line, std::uint64_t hash, Place at);
  void prefetch_slot(std::uint64_t hash) const;
  const char* fetch_candidate(std::uint64_t hash, std::size_t length, Place* walk_end);
  std::uint64_t offset_in(std::uint64_t slot) const { return (slot & ~tag_mask_) - 1; }
  void set_offset_bits(int bits);
  void grow_index();
  void use_strong_hash();
  void widen_offsets();
  void rebuild_index(int bits);

  HashSecret secret_;
  std::uint64_t compact_arena_bytes_;
  LineArena arena_;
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
  // Counts the times the slots were laid out anew (grown or rebuilt).
  std::uint64_t index_layout_ = 0;
  std::size_t longest_probe_ = 0;
  bool strong_ = false;
};

#endif  // DEDUPE_LINE_SET_H_
