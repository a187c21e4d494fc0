/*
 * Stages sorted lines, each followed by CR LF, in one 64 KiB buffer. fill copies from a given
 * index until the next line would not fit and returns that index; write then hands each staged
 * line to a TextWriter.
 */
#include "line_stage.h"

#include <cstring>
#include <string_view>

#include "prefetch.h"
#include "short_bytes.h"

LineStage::LineStage() : bytes_(new char[kBytes]) { ends_.reserve(kBytes / 3); }

std::size_t LineStage::fill(const SortedLines& lines, std::size_t next) {
  std::size_t used = 0;
  ends_.clear();
  for (; next < lines.size(); ++next) {
    if (next + kFetchAhead < lines.size()) prefetch(lines[next + kFetchAhead].record);
    const std::string_view line = lines[next].line();
    // A line whose bytes and CR LF would overrun the buffer is left for the next fill.
    if (used + line.size() + 2 > kBytes) break;
    copy_bytes(&bytes_[used], line.data(), line.size());
    std::memcpy(&bytes_[used + line.size()], "\r\n", 2);
    used += line.size() + 2;
    ends_.push_back(static_cast<std::uint32_t>(used));
  }
  return next;
}

bool LineStage::write(TextWriter& file) const {
  std::size_t start = 0;
  for (const std::uint32_t end : ends_) {
    if (!file.write_encoded_line({&bytes_[start], end - start})) return false;
    start = end;
  }
  return true;
}
