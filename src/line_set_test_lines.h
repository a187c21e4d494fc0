#ifndef DEDUPE_LINE_SET_TEST_LINES_H_
#define DEDUPE_LINE_SET_TEST_LINES_H_

// Lines made for the tests of the line set and its hash.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "line_hash.h"

namespace test_lines {

// A fixed key, so that every run of these tests walks the same slots.
inline constexpr HashSecret kSecret{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};

// For every length from 0 to 80, around and between the bounds where the
// hash reads lines in other ways: a line of that length, then each line that
// differs from it in a single byte, set to 0x00 or 0x81.
inline std::vector<std::vector<std::string>> differing_in_one_byte() {
  std::vector<std::vector<std::string>> by_length;
  for (std::size_t size = 0; size <= 80; ++size) {
    std::string base(size, '\0');
    for (std::size_t i = 0; i < size; ++i) base[i] = static_cast<char>('a' + i % 26);
    std::vector<std::string> lines = {base};
    for (std::size_t at = 0; at < size; ++at) {
      for (const char changed : {'\0', '\x81'}) {
        std::string other = base;
        other[at] = changed;
        lines.push_back(other);
      }
    }
    by_length.push_back(lines);
  }
  return by_length;
}

// A plain unkeyed hash of the multiply-xorshift kind: each 8-byte word is
// folded in and mixed by a step that can be undone, so anyone can compute,
// for any start of a line, the word that sends it to a chosen hash value.
inline std::uint64_t mix(std::uint64_t h) {
  h ^= h >> 32;
  h *= 0xd6e8feb86659fd93ULL;
  return h ^ (h >> 32);
}

inline std::uint64_t unmix(std::uint64_t h) {
  // The inverse of the odd multiplier modulo 2^64, by Newton's iteration.
  const std::uint64_t m = 0xd6e8feb86659fd93ULL;
  std::uint64_t inverse = m;
  for (int i = 0; i < 6; ++i) inverse *= 2 - m * inverse;
  h ^= h >> 32;  // x ^ (x >> 32) is its own inverse
  h *= inverse;
  return h ^ (h >> 32);
}

inline std::uint64_t unkeyed_hash(std::string_view line) {
  std::uint64_t h = 0x9e3779b97f4a7c15ULL ^ line.size();
  for (std::size_t at = 0; at < line.size(); at += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, line.data() + at, std::min<std::size_t>(8, line.size() - at));
    h = mix(h ^ word);
  }
  return mix(h + 0x632be59bd9b4e019ULL);
}

// `count` distinct 16-byte lines that all share one unkeyed hash value: the
// first word counts up, the second undoes whatever the first did.
inline std::vector<std::string> colliding_lines(std::size_t count) {
  const std::uint64_t target = 0x0123456789abcdefULL;
  std::vector<std::string> lines;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t first = i * 0x0101010101010101ULL + 0x4141414141414141ULL;
    const std::uint64_t after_first = mix((0x9e3779b97f4a7c15ULL ^ 16) ^ first);
    const std::uint64_t second = unmix(target) ^ after_first;
    std::string line(16, '\0');
    std::memcpy(line.data(), &first, 8);
    std::memcpy(line.data() + 8, &second, 8);
    lines.push_back(line);
  }
  return lines;
}

}  // namespace test_lines

#endif  // DEDUPE_LINE_SET_TEST_LINES_H_
