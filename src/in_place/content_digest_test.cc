#include "in_place/content_digest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "text_files/text_files_test.h"
#include "text_files/text_reader.h"

namespace {

constexpr HashSecret kSecret = {0x0123456789abcdefULL, 0xfedcba9876543210ULL};

// Bytes of every value, long enough to cross several chunks and not a
// whole number of them.
std::string sample(std::size_t size) {
  std::string bytes(size, '\0');
  std::uint32_t x = 12345;
  for (char& b : bytes) {
    x = x * 1103515245u + 12345u;
    b = static_cast<char>(x >> 24);
  }
  return bytes;
}

std::uint64_t digest_in_pieces(const std::string& bytes, std::size_t piece,
                               const HashSecret& secret = kSecret) {
  ContentDigest digest(secret);
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    digest.add(bytes.data() + at, std::min(piece, bytes.size() - at));
  }
  EXPECT_EQ(digest.size(), bytes.size());
  return digest.value();
}

// The reader's blocks and a read again cut the same bytes differently: the
// digest must not see where.
TEST(ContentDigestTest, DoesNotDependOnHowTheBytesAreCut) {
  const std::string bytes = sample(3 * 65536 + 1234);
  const std::uint64_t whole = digest_in_pieces(bytes, bytes.size());
  for (const std::size_t piece : {1u, 7u, 4096u, 65535u, 65536u, 65537u, 262144u}) {
    EXPECT_EQ(digest_in_pieces(bytes, piece), whole) << "pieces of " << piece;
  }
}

// What a save between the read and the check does to a file, each of which
// must give another digest.
TEST(ContentDigestTest, EveryChangeGivesAnotherDigest) {
  const std::string bytes = sample(2 * 65536 + 100);
  const std::uint64_t before = digest_in_pieces(bytes, 4096);
  struct Case {
    const char* what;
    std::string bytes;
  };
  std::string one_byte = bytes;
  one_byte[70000] ^= 1;
  std::string last_byte = bytes;
  last_byte.back() ^= 0x80;
  std::string swapped = bytes.substr(65536, 65536) + bytes.substr(0, 65536) + bytes.substr(131072);
  std::string zeros = bytes;
  zeros.replace(10, 65536, 65536, '\0');
  const std::vector<Case> cases = {
      {"one bit in the second chunk", one_byte},
      {"the last byte", last_byte},
      {"two whole chunks swapped", swapped},
      {"cut short by one byte", bytes.substr(0, bytes.size() - 1)},
      {"one NUL more at the end", bytes + std::string(1, '\0')},
      {"a chunk of zeros", zeros},
  };
  for (const Case& c : cases) {
    EXPECT_NE(digest_in_pieces(c.bytes, 4096), before) << c.what;
  }
  EXPECT_NE(digest_in_pieces(std::string(), 1), digest_in_pieces(std::string(1, '\0'), 1));
}

// Another run's secret gives another digest: no program can prepare bytes
// that match one it cannot know.
TEST(ContentDigestTest, IsKeyedByTheRunsSecret) {
  const std::string bytes = sample(1000);
  EXPECT_NE(digest_in_pieces(bytes, 100), digest_in_pieces(bytes, 100, {1, 2}));
}

// The digest of a file read again through its handle equals that of the
// bytes the reader took, whatever the handle's position, which it leaves
// alone.
TEST_F(TextFilesTest, DigestOfFileReadsThroughTheHandle) {
  // Lines of every byte but the end mark, then the mark and line ends after
  // it, which the reader takes into the digest as well.
  std::string bytes = sample(300000);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\x1a') bytes[i] = 'x';
    if (i % 100 == 99) bytes[i] = '\n';
  }
  bytes += "\x1a\r\n\x1a";
  const std::string name = make_file(bytes);
  TextReader reader;
  ASSERT_TRUE(reader.open(name.c_str()));
  ContentDigest read(kSecret);
  reader.keep_digest(&read);
  TextReader::Line lines[64];
  TextReader::Lines status = TextReader::Lines::kSome;
  while (status != TextReader::Lines::kEnd && status != TextReader::Lines::kError) {
    reader.next_lines(lines, 64, 65535, &status);
    if (status == TextReader::Lines::kTooLong) break;
  }
  ASSERT_NE(status, TextReader::Lines::kError);
  EXPECT_EQ(reader.read_tail(), TextReader::Tail::kNone);
  EXPECT_EQ(read.size(), bytes.size());

  ContentDigest again(kSecret);
  SystemError error = 0;
  ASSERT_TRUE(digest_of_file(reader.handle(), &again, &error)) << error_text(error);
  EXPECT_TRUE(again == read);
  EXPECT_EQ(digest_in_pieces(bytes, 1 << 20), read.value());
}

}  // namespace
