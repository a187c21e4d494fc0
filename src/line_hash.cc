#include "line_hash.h"

#include <cstddef>
#include <cstring>

#include "platform/platform.h"
#include "short_bytes.h"

namespace {

std::uint64_t rotate_left(std::uint64_t x, int bits) {
  return (x << bits) | (x >> (64 - bits));
}

// The four words of SipHash's state.
struct SipState {
  std::uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = rotate_left(v1, 13);
    v1 ^= v0;
    v0 = rotate_left(v0, 32);
    v2 += v3;
    v3 = rotate_left(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotate_left(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotate_left(v1, 17);
    v1 ^= v2;
    v2 = rotate_left(v2, 32);
  }
  // One compression round per 8-byte word: the 1 of SipHash-1-3.
  void absorb(std::uint64_t word) {
    v3 ^= word;
    round();
    v0 ^= word;
  }
};

}  // namespace

bool HashSecret::random(HashSecret* secret, SystemError* error) {
  return fill_random(&secret->k0, sizeof secret->k0, error) &&
         fill_random(&secret->k1, sizeof secret->k1, error);
}

// SipHash-1-3: one round per word, three to finish, the lighter round count
// of a family of keyed hashes made for tables that face chosen inputs.
std::uint64_t strong_hash(const HashSecret& secret, std::string_view line) {
  SipState s{secret.k0 ^ 0x736f6d6570736575ULL, secret.k1 ^ 0x646f72616e646f6dULL,
             secret.k0 ^ 0x6c7967656e657261ULL, secret.k1 ^ 0x7465646279746573ULL};
  const char* p = line.data();
  std::size_t n = line.size();
  for (; n >= 8; p += 8, n -= 8) s.absorb(load_word(p));
  unsigned char tail[8] = {};
  std::memcpy(tail, p, n);
  tail[7] = static_cast<unsigned char>(line.size());
  s.absorb(load_word(tail));
  s.v2 ^= 0xff;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}
