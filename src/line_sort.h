#ifndef DEDUPE_LINE_SORT_H_
#define DEDUPE_LINE_SORT_H_

#include <cstdint>
#include <span>
#include <string_view>

#include "large_memory.h"
#include "line_arena.h"

// One line of the sorted result. Its first 8 bytes ride along as a
// big-endian number (zero-padded), so that most comparisons of the sort
// are settled without fetching the line itself from memory.
struct SortedLine {
  std::uint64_t head;
  const char* record;  // the stored line, see line_of

  std::string_view line() const { return line_of(record); }
};

using SortedLines = LargeArray<SortedLine>;

// Fills `into`, one entry for each line stored in `lines`, with those lines
// in ascending unsigned byte order, a shorter line before any line it is a
// prefix of.
void sort_lines(const LineArena& lines, std::span<SortedLine> into);

#endif  // DEDUPE_LINE_SORT_H_
