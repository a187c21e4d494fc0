// line_set_bench: LineSet against the standard library's hash set of string
// views, and a plain ordered tree of strings, on the standard corpus
// (2,000,000 lines from 500,000 candidates, see corpus.h): insert every
// non-blank line, then walk the distinct lines in order. Besides the time,
// each reports the heap it held at its peak, counted by the replacement
// operator new below, and what that costs per distinct line on top of the
// line bytes themselves.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <random>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "corpus.h"
#include "line_set.h"
#include "prefetch.h"

// ---- Heap accounting: every operator new and delete of this program. ----

namespace {

// A fresh secret per set, as a run draws one.
HashSecret random_secret() {
  std::random_device source;
  const auto draw = [&] { return (std::uint64_t{source()} << 32) | source(); };
  return {draw(), draw()};
}

std::size_t heap_now = 0;
std::size_t heap_peak = 0;

// Adds a new block to the count: its usable size, not the request, since
// that is what the heap really holds.
void* counted(void* p) {
  if (p == nullptr) throw std::bad_alloc();
  heap_now += malloc_usable_size(p);
  if (heap_now > heap_peak) heap_peak = heap_now;
  return p;
}

void* counted_alloc(std::size_t size) { return counted(std::malloc(size == 0 ? 1 : size)); }

void counted_free(void* p) {
  if (p == nullptr) return;
  heap_now -= malloc_usable_size(p);
  std::free(p);
}

// Starts a new peak from what is held now; returns that baseline.
std::size_t restart_peak() {
  heap_peak = heap_now;
  return heap_now;
}

// The set's big blocks are aligned to a large page: those are counted too.
void* counted_aligned_alloc(std::size_t size, std::align_val_t alignment) {
  const auto align = static_cast<std::size_t>(alignment);
  return counted(std::aligned_alloc(align, (size + align - 1) / align * align));
}

}  // namespace

void* operator new(std::size_t size, std::align_val_t a) { return counted_aligned_alloc(size, a); }
void* operator new[](std::size_t size, std::align_val_t a) { return counted_aligned_alloc(size, a); }
void operator delete(void* p, std::align_val_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { counted_free(p); }
void* operator new(std::size_t size) { return counted_alloc(size); }
void* operator new[](std::size_t size) { return counted_alloc(size); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }

// ---- The corpus, made once. ----

namespace {

struct Corpus {
  std::string bytes;                    // the non-blank lines, back to back
  std::vector<std::string_view> lines;  // views into `bytes`
  std::size_t distinct = 0;
  std::size_t distinct_bytes = 0;
};

const Corpus& standard_corpus() {
  static const Corpus corpus = [] {
    Corpus c;
    std::vector<std::size_t> ends;
    corpus::generate(2'000'000, 500'000, 1, [&](std::string_view line,
                                                bool blank) {
      if (blank) return;
      c.bytes += line;
      ends.push_back(c.bytes.size());
    });
    std::size_t start = 0;
    for (const std::size_t end : ends) {
      c.lines.emplace_back(c.bytes.data() + start, end - start);
      start = end;
    }
    std::set<std::string_view> distinct(c.lines.begin(), c.lines.end());
    c.distinct = distinct.size();
    for (const std::string_view line : distinct) {
      c.distinct_bytes += line.size();
    }
    return c;
  }();
  return corpus;
}

void report(benchmark::State& state, const Corpus& corpus,
            std::size_t peak_bytes, std::size_t walked) {
  if (walked != corpus.distinct) {
    state.SkipWithError("walked a different number of lines than distinct");
    return;
  }
  const double mib = 1024.0 * 1024.0;
  state.counters["peak_MiB"] = peak_bytes / mib;
  state.counters["line_MiB"] = corpus.distinct_bytes / mib;
  state.counters["overhead_B_per_line"] =
      (static_cast<double>(peak_bytes) - corpus.distinct_bytes) /
      corpus.distinct;
  state.counters["distinct"] = corpus.distinct;
  // CPU time per input line, shown with a unit prefix: "250n" is 250 ns.
  state.counters["time_per_line"] = benchmark::Counter(
      static_cast<double>(corpus.lines.size()),
      benchmark::Counter::kIsIterationInvariantRate |
          benchmark::Counter::kInvert);
}

// The argument is how many lines reach the set at once: 1 is `insert` line
// by line, more is `insert_all` in batches of that size, as the run does.
void BM_LineSet(benchmark::State& state) {
  const Corpus& corpus = standard_corpus();
  const std::size_t batch = static_cast<std::size_t>(state.range(0));
  const std::unique_ptr<bool[]> was_new(new bool[batch]);
  std::size_t peak = 0, walked = 0;
  for (auto _ : state) {
    const std::size_t baseline = restart_peak();
    auto set = std::make_unique<LineSet>(random_secret());
    if (batch == 1) {
      for (const std::string_view line : corpus.lines) set->insert(line);
    } else {
      const std::span<const std::string_view> all(corpus.lines);
      for (std::size_t at = 0; at < all.size(); at += batch) {
        set->insert_all(all.subspan(at, std::min(batch, all.size() - at)),
                        was_new.get());
      }
    }
    const LineSet::SortedLines in_order = set->sorted();
    std::size_t bytes = 0;
    for (const LineSet::SortedLine& entry : in_order) bytes += entry.line().size();
    benchmark::DoNotOptimize(bytes);
    walked = in_order.size();
    peak = heap_peak - baseline;
    state.PauseTiming();  // freeing is not part of the work compared
    set.reset();
    state.ResumeTiming();
  }
  report(state, corpus, peak, walked);
}

// The fair baseline: what the set does, done with the standard library. A
// hash set of views finds the repeats; each new line is first copied into
// chunks of the baseline's own, as the run's input buffer is reused, and its
// view then points there; the views are sorted at the end.
void BM_UnorderedSetOfViews(benchmark::State& state) {
  const Corpus& corpus = standard_corpus();
  std::size_t peak = 0, walked = 0;
  for (auto _ : state) {
    const std::size_t baseline = restart_peak();
    auto chunks = std::make_unique<std::vector<std::unique_ptr<char[]>>>();
    constexpr std::size_t kChunkBytes = std::size_t{2} << 20;
    std::size_t used = kChunkBytes;
    const auto keep = [&](std::string_view line) {
      if (chunks->empty() || kChunkBytes - used < line.size()) {
        chunks->emplace_back(new char[kChunkBytes]);
        used = 0;
      }
      char* copy = chunks->back().get() + used;
      std::memcpy(copy, line.data(), line.size());
      used += line.size();
      return std::string_view(copy, line.size());
    };
    auto set = std::make_unique<std::unordered_set<std::string_view>>();
    for (const std::string_view line : corpus.lines) {
      if (!set->contains(line)) set->insert(keep(line));
    }
    std::vector<std::string_view> in_order(set->begin(), set->end());
    std::sort(in_order.begin(), in_order.end());
    std::size_t bytes = 0;
    for (const std::string_view line : in_order) bytes += line.size();
    benchmark::DoNotOptimize(bytes);
    walked = in_order.size();
    peak = heap_peak - baseline;
    state.PauseTiming();
    set.reset();
    chunks.reset();
    state.ResumeTiming();
  }
  report(state, corpus, peak, walked);
}

void BM_OrderedTree(benchmark::State& state) {
  const Corpus& corpus = standard_corpus();
  std::size_t peak = 0, walked = 0;
  for (auto _ : state) {
    const std::size_t baseline = restart_peak();
    auto set = std::make_unique<std::set<std::string>>();
    for (const std::string_view line : corpus.lines) {
      set->insert(std::string(line));
    }
    std::size_t bytes = 0;
    for (const std::string& line : *set) bytes += line.size();
    benchmark::DoNotOptimize(bytes);
    walked = set->size();
    peak = heap_peak - baseline;
    state.PauseTiming();
    set.reset();
    state.ResumeTiming();
  }
  report(state, corpus, peak, walked);
}

// The final sort of the distinct lines, in first-seen order as the set
// stores them: std::sort on the views, against a sort that first compares a
// cached 8-byte big-endian prefix and touches the bytes only on a tie. The
// prefix costs 8 more bytes per distinct line while sorting.
std::vector<std::string_view> distinct_in_first_seen_order() {
  const Corpus& corpus = standard_corpus();
  std::set<std::string_view> seen;
  std::vector<std::string_view> order;
  for (const std::string_view line : corpus.lines) {
    if (seen.insert(line).second) order.push_back(line);
  }
  return order;
}

void BM_SortViews(benchmark::State& state) {
  const std::vector<std::string_view> lines = distinct_in_first_seen_order();
  for (auto _ : state) {
    std::vector<std::string_view> copy = lines;
    std::sort(copy.begin(), copy.end());
    benchmark::DoNotOptimize(copy.data());
  }
}

void BM_SortCachedPrefix(benchmark::State& state) {
  const std::vector<std::string_view> lines = distinct_in_first_seen_order();
  struct Entry {
    std::uint64_t prefix;
    std::string_view line;
  };
  for (auto _ : state) {
    std::vector<Entry> entries;
    entries.reserve(lines.size());
    for (const std::string_view line : lines) {
      unsigned char head[8] = {};
      std::memcpy(head, line.data(), std::min<std::size_t>(8, line.size()));
      std::uint64_t prefix = 0;
      for (const unsigned char b : head) prefix = prefix << 8 | b;
      entries.push_back({prefix, line});
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
      return a.prefix != b.prefix ? a.prefix < b.prefix : a.line < b.line;
    });
    benchmark::DoNotOptimize(entries.data());
  }
}

// The line hashes on every line of the corpus: the fast keyed hash the set
// uses, the keyed hash it moves to when lines collide, and the unkeyed
// multiply-xorshift hash it used before either (anyone could make lines
// collide under that one).
std::uint64_t unkeyed_hash(std::string_view line) {
  const auto mix = [](std::uint64_t h) {
    h ^= h >> 32;
    h *= 0xd6e8feb86659fd93ULL;
    return h ^ (h >> 32);
  };
  const char* p = line.data();
  std::size_t n = line.size();
  std::uint64_t h = 0x9e3779b97f4a7c15ULL ^ n;
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    h = mix(h ^ word);
  }
  if (n > 0) {
    std::uint64_t word = 0;
    std::memcpy(&word, p, n);
    h = mix(h ^ word);
  }
  return mix(h + 0x632be59bd9b4e019ULL);
}

template <std::uint64_t (*Hash)(const HashSecret&, std::string_view)>
void BM_Hash(benchmark::State& state) {
  const Corpus& corpus = standard_corpus();
  const HashSecret secret = random_secret();
  for (auto _ : state) {
    std::uint64_t sum = 0;
    for (const std::string_view line : corpus.lines) sum += Hash(secret, line);
    benchmark::DoNotOptimize(sum);
  }
  state.counters["time_per_line"] = benchmark::Counter(
      static_cast<double>(corpus.lines.size()),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

std::uint64_t unkeyed(const HashSecret&, std::string_view line) { return unkeyed_hash(line); }

BENCHMARK(BM_Hash<fast_hash>)->Name("BM_Hash/fast_keyed")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Hash<strong_hash>)->Name("BM_Hash/strong_keyed")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Hash<unkeyed>)->Name("BM_Hash/unkeyed_before")->Unit(benchmark::kMillisecond);

// LineSet::sorted alone: the set filled with the corpus, then sorted.
void BM_LineSetSorted(benchmark::State& state) {
  const Corpus& corpus = standard_corpus();
  for (auto _ : state) {
    state.PauseTiming();
    auto set = std::make_unique<LineSet>(random_secret());
    for (const std::string_view line : corpus.lines) set->insert(line);
    state.ResumeTiming();
    benchmark::DoNotOptimize(set->sorted().data());
    state.PauseTiming();
    set.reset();
    state.ResumeTiming();
  }
}

// The least the set's lookups can cost with its layout: for every line, the
// two loads a lookup waits for, its index slot and then the stored line it
// points to, in an index and an arena of the set's sizes and pages (2^19
// slots of 8 bytes, the distinct lines back to back with their 2-byte
// lengths, both on large pages where the system offers them), fetched
// ahead in batches of 64 as the set does; nothing compared or stored. With
// the argument 1 each line is also hashed, as the set hashes it, while its
// slot is fetched. The gap between this and BM_LineSet/64 (which also
// stores the new lines, grows its index and sorts) is the set's own work;
// this figure is the memory's.
void BM_LookupLoadsOnly(benchmark::State& state) {
  const Corpus& corpus = standard_corpus();
  const bool hash_lines = state.range(0) == 1;
  constexpr int kIndexBits = 19;
  std::vector<std::uint64_t, LargeMemoryAllocator<std::uint64_t>> slots(
      std::size_t{1} << kIndexBits, 0);
  std::vector<char, LargeMemoryAllocator<char>> arena;
  arena.reserve(corpus.distinct_bytes + 2 * corpus.distinct);
  std::vector<std::uint32_t> homes;  // each line's slot
  {
    std::set<std::string_view> placed;
    const std::hash<std::string_view> hash;
    for (const std::string_view line : corpus.lines) {
      const std::uint64_t mixed = hash(line) * 0x9e3779b97f4a7c15ULL;
      const auto home = static_cast<std::uint32_t>(mixed >> (64 - kIndexBits));
      homes.push_back(home);
      if (!placed.insert(line).second) continue;
      slots[home] = arena.size() + 1;  // a collision overwrites: same loads
      arena.push_back(static_cast<char>(line.size() & 0xff));
      arena.push_back(static_cast<char>(line.size() >> 8));
      arena.insert(arena.end(), line.begin(), line.end());
    }
  }
  const HashSecret secret = random_secret();
  constexpr std::size_t kBatch = 64;
  for (auto _ : state) {
    std::uint64_t sum = 0;
    const char* records[kBatch];
    for (std::size_t start = 0; start < homes.size(); start += kBatch) {
      const std::size_t n = std::min(kBatch, homes.size() - start);
      const std::string_view* lines = &corpus.lines[start];
      for (std::size_t i = 0; i < n; ++i) {
        if (hash_lines) sum += fast_hash(secret, lines[i]);
        prefetch(&slots[homes[start + i]]);
      }
      for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t slot = slots[homes[start + i]];
        records[i] = slot == 0 ? arena.data() : arena.data() + slot - 1;
        prefetch(records[i]);
        prefetch(records[i] + 1 + lines[i].size());
      }
      for (std::size_t i = 0; i < n; ++i) {
        sum += static_cast<unsigned char>(records[i][0]) +
               static_cast<unsigned char>(records[i][1 + lines[i].size()]);
      }
    }
    benchmark::DoNotOptimize(sum);
  }
  state.counters["time_per_line"] = benchmark::Counter(
      static_cast<double>(corpus.lines.size()),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_LookupLoadsOnly)->ArgName("hashed")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_LineSetSorted)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_SortViews)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_SortCachedPrefix)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_LineSet)->Arg(1)->Arg(64)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_UnorderedSetOfViews)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_OrderedTree)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
