#ifndef DEDUPE_LINE_ARENA_H_
#define DEDUPE_LINE_ARENA_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "large_memory.h"

// A stored line, a record: its length in 2 bytes, low byte first, then its
// bytes.
inline constexpr std::size_t kRecordLengthSize = 2;

// The line that `record` holds.
inline std::string_view line_of(const char* record) {
  const auto* length = reinterpret_cast<const unsigned char*>(record);
  return {record + kRecordLengthSize, static_cast<std::size_t>(length[0] | length[1] << 8)};
}

// The line set's own copies of its lines, stored back to back in the order
// they came, each at an offset that stays its own: lines are only ever
// added, never moved or removed. A line costs its bytes plus 2; the last
// chunk may hold up to kChunkSize bytes not yet used.
class LineArena {
 public:
  // Records are stored in chunks of this many bytes, one large page each;
  // a record never spans two chunks.
  static constexpr std::size_t kChunkSize = kLargePage;

  // `store` fails once the lines would reach `offset_limit` bytes.
  explicit LineArena(std::uint64_t offset_limit) : offset_limit_(offset_limit) {}

  // Stores a copy of `line` (at most 65535 bytes) and returns its offset.
  // Throws std::bad_alloc when memory or the offset limit runs out, and then
  // holds what it held before.
  std::uint64_t store(std::string_view line);

  const char* record_at(std::uint64_t offset) const {
    return chunks_[offset / kChunkSize].bytes.get() + offset % kChunkSize;
  }

  // Every line stored so far, and the next one, starts below this offset:
  // the end of the chunk after the last.
  std::uint64_t offset_bound() const {
    return (std::uint64_t{chunks_.size()} + 1) * kChunkSize;
  }

  // Calls visit(offset, record) for every stored line, in storage order,
  // which reads the memory sequentially.
  template <typename Visit>
  void for_each(Visit visit) const {
    for (std::size_t c = 0; c < chunks_.size(); ++c) {
      const char* bytes = chunks_[c].bytes.get();
      for (std::size_t at = 0; at < chunks_[c].used;) {
        const char* record = bytes + at;
        visit(std::uint64_t{c} * kChunkSize + at, record);
        at += kRecordLengthSize + line_of(record).size();
      }
    }
  }

 private:
  struct FreeChunk {
    void operator()(char* bytes) const { free_large(bytes, kChunkSize); }
  };
  struct Chunk {
    std::unique_ptr<char[], FreeChunk> bytes;
    std::size_t used = 0;
  };

  std::uint64_t offset_limit_;
  std::vector<Chunk> chunks_;
};

#endif  // DEDUPE_LINE_ARENA_H_
