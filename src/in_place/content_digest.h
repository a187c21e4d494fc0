#ifndef DEDUPE_IN_PLACE_CONTENT_DIGEST_H_
#define DEDUPE_IN_PLACE_CONTENT_DIGEST_H_

#include <cstddef>
#include <cstdint>
#include <memory>

#include "line_hash.h"
#include "platform/platform.h"

// The proof that a file still holds the bytes a run read: their number and a
// keyed hash of all of them. Time stamps cannot prove it: coarse clocks
// stand still across a save, and a write through a shared mapping moves
// none. The key is the run's own secret, drawn afresh for every run, so no
// other program can make different bytes that give the same digest.
//
// The bytes are hashed in chunks of fixed size counted from the start of
// the file, so the digest does not depend on how the reads were cut: the
// reader's blocks and a read again give the same value for the same bytes.
class ContentDigest {
 public:
  explicit ContentDigest(const HashSecret& secret);
  ContentDigest(const ContentDigest&) = delete;
  ContentDigest& operator=(const ContentDigest&) = delete;

  // Takes the next `size` bytes of the file.
  void add(const char* bytes, std::size_t size);

  const HashSecret& secret() const { return secret_; }
  std::uint64_t size() const { return size_; }
  // The digest of every byte taken so far.
  std::uint64_t value() const;

  bool operator==(const ContentDigest& other) const {
    return size_ == other.size_ && value() == other.value();
  }

 private:
  // Chunks of 64 KiB: joining them costs one short strong hash per chunk.
  static constexpr std::size_t kChunk = std::size_t{1} << 16;
  void add_chunk(const char* chunk, std::size_t size);

  HashSecret secret_;
  std::uint64_t size_ = 0;
  std::uint64_t joined_ = 0;  // every whole chunk so far
  std::unique_ptr<char[]> partial_;  // the bytes of a chunk not yet whole
  std::size_t partial_size_ = 0;
};

// The digest of the bytes `file` holds now, read from its start through the
// handle itself (never by its name), with `secret`. False, with the
// system's error, when they cannot all be read: an unknown digest is never
// taken for a different one, nor for the same.
bool digest_of_file(FileHandle file, ContentDigest* digest, SystemError* error);

#endif  // DEDUPE_IN_PLACE_CONTENT_DIGEST_H_
