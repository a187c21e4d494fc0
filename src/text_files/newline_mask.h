#ifndef DEDUPE_TEXT_FILES_NEWLINE_MASK_H_
#define DEDUPE_TEXT_FILES_NEWLINE_MASK_H_

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__AVX2__)
#include <immintrin.h>
#endif

// Where the LFs are among 64 bytes: bit i is set when p[i] is LF. Finding
// the line ends of a whole block this way, 64 bytes per step, replaces one
// search call per line (the lines are short: the call's setup was most of
// its cost).

// Any CPU: eight bytes at a time. For each byte equal to LF, x ^ LFs is zero
// there; (y & 0x7f..) + 0x7f.. sets a byte's top bit unless the byte was 0,
// and no carry crosses bytes, so the top bits that stay clear are exactly the
// LFs. The multiplication gathers those eight top bits into one byte.
inline std::uint64_t newline_mask_portable(const char* p) {
  constexpr std::uint64_t kLow7 = 0x7f7f7f7f7f7f7f7fULL;
  std::uint64_t mask = 0;
  for (int i = 0; i < 8; ++i) {
    unsigned char bytes[8];
    std::memcpy(bytes, p + 8 * i, 8);
    std::uint64_t word = 0;  // little-endian whatever the CPU, so that bit
    for (int b = 7; b >= 0; --b) word = word << 8 | bytes[b];  // j is p[j]
    const std::uint64_t y = word ^ 0x0a0a0a0a0a0a0a0aULL;
    const std::uint64_t top = ~(((y & kLow7) + kLow7) | y) & ~kLow7;
    mask |= ((top >> 7) * 0x0102040810204080ULL >> 56) << (8 * i);
  }
  return mask;
}

inline std::uint64_t newline_mask(const char* p) {
#if defined(__AVX2__)
  const __m256i lf = _mm256_set1_epi8('\n');
  const auto at = [&](int offset) -> std::uint64_t {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + offset));
    return static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, lf)));
  };
  return at(0) | at(32) << 32;
#elif defined(__SSE2__)
  const __m128i lf = _mm_set1_epi8('\n');
  const auto at = [&](int offset) -> std::uint64_t {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + offset));
    return static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, lf)));
  };
  return at(0) | at(16) << 16 | at(32) << 32 | at(48) << 48;
#else
  return newline_mask_portable(p);
#endif
}

#endif  // DEDUPE_TEXT_FILES_NEWLINE_MASK_H_
