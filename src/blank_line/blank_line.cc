#include "blank_line/blank_line.h"

bool is_blank_line(const char* line) {
  return is_blank_line(std::string_view(line));  // up to the NUL
}

bool is_blank_line_walk(std::string_view line) {
  const auto* p = reinterpret_cast<const unsigned char*>(line.data());
  const auto* end = p + line.size();
  while (p != end) {
    const unsigned char b = p[0];
    if (b <= 0x80) {
      if (!is_single_byte_space(b)) return false;
      p += 1;
    } else {
      // A lead byte pairs with the next one; at the end of the line it pairs
      // with nothing, and the unit is not a space.
      if (b != kFullWidthSpaceLead || end - p < 2 || p[1] != kFullWidthSpaceTrail) {
        return false;
      }
      p += 2;
    }
  }
  return true;
}
