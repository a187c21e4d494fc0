#ifndef DEDUPE_LINE_STAGE_H_
#define DEDUPE_LINE_STAGE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "line_sort.h"
#include "text_files/text_writer.h"

// Room where the sorted lines are staged before they are written. They lie
// scattered over the set's memory, and the system's copy of each one from
// there missed the cache every time: copied first, CR LF included, into one
// contiguous stretch, their fetches started 64 lines ahead, they are then
// handed over from there, still one write call per line (16 lines ahead
// left this step 8 ms slower on the 10M corpus).
class LineStage {
 public:
  static constexpr std::size_t kBytes = 64 * 1024;
  static constexpr std::size_t kFetchAhead = 64;

  // Made before an output is emptied: running out of memory then cannot
  // lose the old output.
  LineStage();

  // Stages lines from `next` on while they fit; returns where it stopped.
  std::size_t fill(const SortedLines& lines, std::size_t next);
  // Hands the staged lines to `file`, one write call each; false when a
  // write fails.
  bool write(TextWriter& file) const;

 private:
  std::unique_ptr<char[]> bytes_;
  std::vector<std::uint32_t> ends_;  // of each staged line
};

#endif  // DEDUPE_LINE_STAGE_H_
