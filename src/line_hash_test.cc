#include "line_hash.h"

#include <gtest/gtest.h>

#include <bit>
#include <set>
#include <string>
#include <vector>

#include "line_set_test_lines.h"

namespace {

using test_lines::kSecret;

// Values both hashes gave with kSecret for the line of `size` bytes
// 11, 48, 85, ... (each 37 more than the one before, mod 256). Tests and the
// fuzzer repeat a run exactly by its secret; these catch any change to
// either hash, which would change what they see. The words of a line are
// read in the machine's byte order, so each order has its own values.
struct Values {
  std::uint64_t fast;
  std::uint64_t strong;
};
struct Known {
  std::size_t size;
  Values little_endian;
  Values big_endian;
};

constexpr Known kKnown[] = {
    {0, {0x9944bb7d6eb98e8aULL, 0xabac0158050fc4dcULL},
        {0x9944bb7d6eb98e8aULL, 0xabac0158050fc4dcULL}},
    {1, {0x55565390da23cedbULL, 0xf1103b79a11722dcULL},
        {0x55565390da23cedbULL, 0x8d8b02a8d53e59fcULL}},
    {3, {0x6b00371ca2f0bf43ULL, 0x651cb58c0c5a6029ULL},
        {0x6b00371ca2f0bf43ULL, 0x1d6d2acafdc83b28ULL}},
    {4, {0x4336f4255cb725d4ULL, 0x56a1f0db91ee4cebULL},
        {0xb2cbbd5fd9ee9a68ULL, 0xe383051acb31c583ULL}},
    {7, {0x9e65f6d7a9e3f970ULL, 0xe6610491a9724fc6ULL},
        {0xab028f6d81286c0aULL, 0x41c6dad5d555d952ULL}},
    {8, {0x4aa9e34554b12596ULL, 0xf5192299f2b178efULL},
        {0xa5dbd53465921b5fULL, 0x04571444c81a1629ULL}},
    {15, {0xd7a1f2fdd7e8f910ULL, 0x67fd60d83eda870bULL},
         {0xa4250868f2498ed9ULL, 0x53bd370785284d22ULL}},
    {16, {0x828ad9266b618e7dULL, 0x56d195fd45bc5780ULL},
         {0x36cb7f98c9f105fdULL, 0x9e9c45c52d32e169ULL}},
    {17, {0x0e88f5b43c00afdaULL, 0x4b75cddb25561581ULL},
         {0x916e70a5d99d396eULL, 0xe96966f9181223acULL}},
    {31, {0x3cc9670f1013cab5ULL, 0xf579a6d1bb135162ULL},
         {0x95d7892f131c4e0bULL, 0x9f302feedcaa0c2fULL}},
    {32, {0x09f791a2c6e9a377ULL, 0x54d892cc5311c020ULL},
         {0x44c69ce1b2ceeb9fULL, 0xd54e39a449785c5fULL}},
    {63, {0x9f314380a56f5002ULL, 0x47a793990dea2028ULL},
         {0xd25d542db9127743ULL, 0x9c9d2c30710498d0ULL}},
    {64, {0xecb75379ffe903f0ULL, 0x624f00ee5ef9df1fULL},
         {0xb01dc17a70a720b2ULL, 0xe286b93f954c6bb0ULL}},
    {65, {0x853dec95af60db09ULL, 0x57396348adda6052ULL},
         {0x6a375acc24454ae7ULL, 0x3fc432900f22a33fULL}},
    {100, {0x3caa0d783fc226e4ULL, 0xf7cd1a6d6be7bd2cULL},
          {0x66e062f0b35337e8ULL, 0x972a168a3855d975ULL}},
    {1000, {0xfec2f1bec1274db0ULL, 0x4f038cf0599a24acULL},
           {0x43370a3183d2ad6dULL, 0x487fc5841bbb3c70ULL}},
};

TEST(LineHash, GivesTheSameValuesForTheSameSecret) {
  for (const Known& k : kKnown) {
    const Values& values =
        std::endian::native == std::endian::big ? k.big_endian : k.little_endian;
    std::string line(k.size, '\0');
    for (std::size_t i = 0; i < k.size; ++i) line[i] = static_cast<char>(i * 37 + 11);
    EXPECT_EQ(fast_hash(kSecret, line), values.fast) << k.size << " bytes";
    EXPECT_EQ(strong_hash(kSecret, line), values.strong) << k.size << " bytes";
  }
}

// The hash reads lines of 8 to 64 bytes as eight words at offsets clamped
// to the line's end, and other lengths in other ways. At every length around
// and between those bounds, a line that differs from another in any single
// byte hashes to another value (line_set_test.cc: and the set keeps both).
TEST(LineHash, EveryByteCountsAtEveryLength) {
  for (const std::vector<std::string>& lines : test_lines::differing_in_one_byte()) {
    const std::string& base = lines[0];
    const std::size_t size = base.size();
    std::set<std::uint64_t> hashes = {fast_hash(kSecret, base)};
    for (std::size_t i = 1; i < lines.size(); ++i) {
      const std::size_t at = (i - 1) / 2;
      EXPECT_TRUE(hashes.insert(fast_hash(kSecret, lines[i])).second)
          << "size " << size << ", byte " << at;
    }
  }
}

// Both hashes are keyed: another secret gives other values, and the same
// secret the same values again.
TEST(LineHash, HashesDependOnTheSecret) {
  const HashSecret other{kSecret.k0 ^ 1, kSecret.k1};
  const HashSecret other_k1{kSecret.k0, kSecret.k1 ^ 1};
  for (auto* hash : {&fast_hash, &strong_hash}) {
    int differ = 0;
    for (const std::string& line : test_lines::colliding_lines(64)) {
      EXPECT_EQ(hash(kSecret, line), hash(kSecret, line));
      differ += hash(kSecret, line) != hash(other, line);
      differ += hash(kSecret, line) != hash(other_k1, line);
    }
    EXPECT_EQ(differ, 128);
    EXPECT_NE(hash(kSecret, ""), hash(kSecret, std::string(1, '\0')));
    EXPECT_NE(hash(kSecret, "ab"), hash(kSecret, std::string("ab\0", 3)));
  }
}

}  // namespace
