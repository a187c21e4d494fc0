#include "in_place/content_digest.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

ContentDigest::ContentDigest(const HashSecret& secret) : secret_(secret) {}

// A chunk's bytes go through the line set's keyed multiply-fold hash: the
// strong hash over every byte made an in-place run of 2M lines 5% slower
// (user time 0.208 s against 0.169; bench/in_place.sh), this one about 1%.
// Both are keyed with the run's secret, which no other program can know; the
// strong hash joins the chunks, so that chunks swapped or repeated give
// another digest.
void ContentDigest::add_chunk(const char* chunk, std::size_t size) {
  const std::uint64_t words[2] = {joined_, fast_hash(secret_, {chunk, size})};
  joined_ = strong_hash(secret_, {reinterpret_cast<const char*>(words), sizeof words});
}

void ContentDigest::add(const char* bytes, std::size_t size) {
  // Made at the first bytes: a run that keeps no digest never needs it.
  if (!partial_) partial_.reset(new char[kChunk]);
  size_ += size;
  if (partial_size_ > 0) {
    const std::size_t taken = std::min(size, kChunk - partial_size_);
    std::memcpy(partial_.get() + partial_size_, bytes, taken);
    partial_size_ += taken;
    bytes += taken;
    size -= taken;
    if (partial_size_ < kChunk) return;
    add_chunk(partial_.get(), kChunk);
    partial_size_ = 0;
  }
  // Whole chunks straight from the caller's memory: no copy.
  for (; size >= kChunk; bytes += kChunk, size -= kChunk) add_chunk(bytes, kChunk);
  std::memcpy(partial_.get(), bytes, size);
  partial_size_ = size;
}

std::uint64_t ContentDigest::value() const {
  // The last, short chunk and the size close the digest: a file and the
  // same file cut short never agree.
  const std::uint64_t words[3] = {
      joined_, fast_hash(secret_, {partial_ ? partial_.get() : "", partial_size_}), size_};
  return strong_hash(secret_, {reinterpret_cast<const char*>(words), sizeof words});
}

bool digest_of_file(FileHandle file, ContentDigest* digest, SystemError* error) {
  std::vector<char> block(std::size_t{1} << 20);
  for (std::uint64_t at = 0;;) {
    const std::int64_t got = read_file_at(file, at, block.data(), block.size(), error);
    if (got < 0) return false;
    if (got == 0) return true;
    digest->add(block.data(), static_cast<std::size_t>(got));
    at += static_cast<std::uint64_t>(got);
  }
}
