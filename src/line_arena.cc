/*
 * Appends each line as a length-prefixed record to the last chunk, takes a fresh chunk when the
 * record does not fit, and returns an offset that record_at maps back.
 */
#include "line_arena.h"

#include <cassert>
#include <new>

#include "short_bytes.h"

std::uint64_t LineArena::store(std::string_view line) {
  const std::size_t need = kRecordLengthSize + line.size();
  assert(line.size() <= 0xffff);
  // A record never spans chunks: needing 10 bytes with 5 left in the last chunk, those 5 stay
  // unused and a new chunk is taken.
  if (chunks_.empty() || kChunkSize - chunks_.back().used < need) {
    if (offset_bound() >= offset_limit_) throw std::bad_alloc();
    // Reserved before allocating, so push_back cannot fail once the chunk exists.
    chunks_.reserve(chunks_.size() + 1);
    chunks_.push_back({decltype(Chunk::bytes)(static_cast<char*>(allocate_large(kChunkSize))), 0});
  }
  Chunk& chunk = chunks_.back();
  char* record = chunk.bytes.get() + chunk.used;
  record[0] = static_cast<char>(line.size() & 0xff);
  record[1] = static_cast<char>(line.size() >> 8);
  copy_bytes(record + kRecordLengthSize, line.data(), line.size());
  // Example: used 100 in the third chunk gives 2 * 2097152 + 100 = 4194404.
  const std::uint64_t offset = (std::uint64_t{chunks_.size()} - 1) * kChunkSize + chunk.used;
  chunk.used += need;
  return offset;
}
