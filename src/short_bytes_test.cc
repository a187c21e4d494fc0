#include "short_bytes.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Every length from 0 to 80 takes one of the three ways (below, within and
// above the short spans): at each, a single changed byte anywhere makes two
// spans differ, equal bytes elsewhere in memory compare equal, and a copy
// writes exactly the span, none of the bytes around it.
TEST(ShortBytes, EveryByteCountsAtEveryLength) {
  for (std::size_t size = 0; size <= 80; ++size) {
    std::string base(size, '\0');
    for (std::size_t i = 0; i < size; ++i) base[i] = static_cast<char>('a' + i % 26);
    const std::string copy = base;
    EXPECT_TRUE(same_bytes(base.data(), copy.data(), size)) << "size " << size;
    for (std::size_t at = 0; at < size; ++at) {
      for (const char changed : {'\0', '\x81'}) {
        std::string other = base;
        other[at] = changed;
        EXPECT_FALSE(same_bytes(base.data(), other.data(), size))
            << "size " << size << ", byte " << at;
      }
    }
    std::string target(size + 16, '#');
    copy_bytes(&target[8], base.data(), size);
    EXPECT_EQ(target, std::string(8, '#') + base + std::string(8, '#')) << "size " << size;
  }
}

}  // namespace
