#ifndef DEDUPE_SHORT_BYTES_H_
#define DEDUPE_SHORT_BYTES_H_

#include <cstddef>
#include <cstdint>
#include <cstring>

// Spans of 8 to 64 bytes, nearly nine lines in ten, read and written as
// eight words with no branch on their length: word k starts at byte 8k, or
// at the span's last 8 bytes where 8k lies past them, so that a shorter span
// takes some of its bytes twice and none beyond its end. Line lengths are
// spread evenly, so the branches on the length inside memcmp and memcpy
// missed for about every other line (cachegrind, the 200K corpus).

inline constexpr std::size_t kShortMin = 8;
inline constexpr std::size_t kShortMax = 64;

inline bool is_short(std::size_t size) { return size >= kShortMin && size <= kShortMax; }

// Where word k of a short span of `size` bytes starts.
inline std::size_t clamped_offset(std::size_t size, std::size_t k) {
  std::size_t at = size - 8;
  if (8 * k < at) at = 8 * k;  // a conditional move: a branch would miss
  return at;
}

// Eight bytes as a number in the machine's own order.
inline std::uint64_t load_word(const void* p) {
  std::uint64_t word;
  std::memcpy(&word, p, 8);
  return word;
}

inline std::uint64_t clamped_word(const char* p, std::size_t size, std::size_t k) {
  return load_word(p + clamped_offset(size, k));
}

// Whether the `size` bytes at a and at b are the same.
inline bool same_bytes(const char* a, const char* b, std::size_t size) {
  if (!is_short(size)) return std::memcmp(a, b, size) == 0;
  std::uint64_t differ = 0;
  for (std::size_t k = 0; k < 8; ++k) {
    differ |= clamped_word(a, size, k) ^ clamped_word(b, size, k);
  }
  return differ == 0;
}

// Copies `size` bytes from `from` to `to`, which must not overlap.
inline void copy_bytes(char* to, const char* from, std::size_t size) {
  if (!is_short(size)) {
    std::memcpy(to, from, size);
    return;
  }
  std::uint64_t words[8];
  for (std::size_t k = 0; k < 8; ++k) words[k] = clamped_word(from, size, k);
  for (std::size_t k = 0; k < 8; ++k) {
    std::memcpy(to + clamped_offset(size, k), &words[k], 8);
  }
}

#endif  // DEDUPE_SHORT_BYTES_H_
