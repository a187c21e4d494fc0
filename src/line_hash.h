#ifndef DEDUPE_LINE_HASH_H_
#define DEDUPE_LINE_HASH_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "platform/platform.h"
#include "short_bytes.h"

// The key of the line hash. A run draws a fresh one from the system's random
// source, so that nobody can prepare lines that all land on one hash value
// and make every lookup walk all of them; tests and the fuzzer pass a fixed
// one, so that what they see repeats exactly.
struct HashSecret {
  std::uint64_t k0 = 0;
  std::uint64_t k1 = 0;

  // Draws a fresh secret; false, with the system's error, when no random
  // source can be read.
  static bool random(HashSecret* secret, SystemError* error);
};

// The line set hashes lines with `fast_hash`, a multiply-fold hash keyed by
// the secret: a few multiplications per line. Should lines still arrive that
// collide under it, the set moves for good to `strong_hash`, SipHash-1-3, a
// keyed hash designed so that without the secret no one can choose colliding
// inputs, which costs more per line (line_set_bench measures both). Both give
// the same value for the same secret and line on every run and every machine
// of the same byte order.
inline std::uint64_t fast_hash(const HashSecret& secret, std::string_view line);
std::uint64_t strong_hash(const HashSecret& secret, std::string_view line);

// The fast hash is defined in this header, so that the set's loops inline
// it: called in another file, it made the set take 112 ms for the 2M corpus
// instead of 83 (line_set_bench).
namespace line_hash_internal {

// The 128-bit product of a and b, its two halves folded into one.
inline std::uint64_t fold_multiply(std::uint64_t a, std::uint64_t b) {
#if defined(__SIZEOF_INT128__)
  __extension__ using Wide = unsigned __int128;
  const Wide product = static_cast<Wide>(a) * b;
  return static_cast<std::uint64_t>(product) ^
         static_cast<std::uint64_t>(product >> 64);
#else
  const std::uint64_t a_lo = a & 0xffffffff, a_hi = a >> 32;
  const std::uint64_t b_lo = b & 0xffffffff, b_hi = b >> 32;
  const std::uint64_t lo_lo = a_lo * b_lo, hi_lo = a_hi * b_lo;
  const std::uint64_t lo_hi = a_lo * b_hi, hi_hi = a_hi * b_hi;
  const std::uint64_t middle = (lo_lo >> 32) + (hi_lo & 0xffffffff) + lo_hi;
  const std::uint64_t low = (middle << 32) | (lo_lo & 0xffffffff);
  const std::uint64_t high = hi_hi + (hi_lo >> 32) + (middle >> 32);
  return low ^ high;
#endif
}

// Mixed into the secret's two words, so that each fold of a line is keyed
// differently from the others.
inline constexpr std::uint64_t kFoldMix[3][2] = {
    {0xa0761d6478bd642fULL, 0xe7037ed1a0b428dbULL},
    {0x8ebc6af09c88c6e3ULL, 0x589965cc75374cc3ULL},
    {0x1d8e4e27c47d124fULL, 0x72be5d74f27b896fULL},
};

inline std::uint64_t load_half(const char* p) {
  std::uint32_t word;
  std::memcpy(&word, p, 4);
  return word;
}

// Four keyed folds of two words each, independent of each other, and one
// more to join them. The words are read as short_bytes.h reads them, so
// that lines of these lengths, nearly nine in ten, take no branch on their
// length: with the set's comparison done so too, 1.9 branch misses a line
// instead of 3.3 (cachegrind, the 200K corpus).
inline std::uint64_t hash_8_to_64(const HashSecret& secret, const char* p, std::size_t size) {
  const auto fold = [&](std::size_t k, std::uint64_t key0, std::uint64_t key1) {
    return fold_multiply(clamped_word(p, size, k) ^ key0, clamped_word(p, size, k + 1) ^ key1);
  };
  const std::uint64_t a = fold(0, secret.k0, secret.k1);
  const std::uint64_t b = fold(2, secret.k0 ^ kFoldMix[0][0], secret.k1 ^ kFoldMix[0][1]);
  const std::uint64_t c = fold(4, secret.k0 ^ kFoldMix[1][0], secret.k1 ^ kFoldMix[1][1]);
  const std::uint64_t d = fold(6, secret.k0 ^ kFoldMix[2][0], secret.k1 ^ kFoldMix[2][1]);
  return fold_multiply(a ^ c ^ size, b ^ d ^ secret.k1);
}

}  // namespace line_hash_internal

// Lines of 8 to 64 bytes go through hash_8_to_64. Any other line is taken
// in 16-byte steps, each folding the 128-bit product of two words, both
// mixed with the secret or the state, into the state; a line of more than
// 16 bytes ends with its last 16 bytes, read again where they overlap the
// steps before.
inline std::uint64_t fast_hash(const HashSecret& secret, std::string_view line) {
  const char* p = line.data();
  const std::size_t size = line.size();
  if (is_short(size)) return line_hash_internal::hash_8_to_64(secret, p, size);
  const std::uint64_t k2 = secret.k0 ^ line_hash_internal::kFoldMix[0][0];
  const std::uint64_t k3 = secret.k1 ^ line_hash_internal::kFoldMix[0][1];
  std::uint64_t h = secret.k0 ^ size;
  std::uint64_t a = 0, b = 0;
  if (size > 16) {
    const char* last = p + size - 16;
    for (; p < last; p += 16) {
      h = line_hash_internal::fold_multiply(load_word(p) ^ secret.k1, load_word(p + 8) ^ h);
    }
    a = load_word(last);
    b = load_word(last + 8);
  } else if (size >= 4) {
    a = line_hash_internal::load_half(p);
    b = line_hash_internal::load_half(p + size - 4);
  } else if (size > 0) {
    a = static_cast<std::uint64_t>(static_cast<unsigned char>(p[0])) << 16 |
        static_cast<std::uint64_t>(static_cast<unsigned char>(p[size / 2])) << 8 |
        static_cast<unsigned char>(p[size - 1]);
  }
  h = line_hash_internal::fold_multiply(a ^ k2, b ^ h);
  return line_hash_internal::fold_multiply(h ^ secret.k1, size ^ k3);
}

#endif  // DEDUPE_LINE_HASH_H_
