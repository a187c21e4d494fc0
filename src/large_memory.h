#ifndef DEDUPE_LARGE_MEMORY_H_
#define DEDUPE_LARGE_MEMORY_H_

#include <cstddef>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

// Memory for the line set's big blocks. A block of kLargePage bytes or more
// is aligned to kLargePage and offered to the system for large pages
// (`prefer_large_pages`): the set's lookups land anywhere in its index and
// its stored lines, and with small pages nearly every one of them also
// missed the processor's cache of address translations as well as the data
// cache: on large pages the run's own cost is 61-77 ns a line of the 10M
// corpus instead of 85-119. Smaller blocks, and every block of a 32-bit
// process (see large_memory.cc), are allocated as usual.
constexpr std::size_t kLargePage = std::size_t{2} << 20;

void* allocate_large(std::size_t size);
void free_large(void* memory, std::size_t size);

// The bytes of `count` values of T. A count whose bytes do not fit a size_t
// (within reach of a 32-bit process) throws std::bad_alloc rather than
// asking for the few bytes left after the product wraps.
template <typename T>
std::size_t bytes_of(std::size_t count) {
  if (count > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_alloc();
  return count * sizeof(T);
}

// std::allocator's place for containers whose blocks grow large.
template <typename T>
struct LargeMemoryAllocator {
  using value_type = T;

  LargeMemoryAllocator() = default;
  template <typename U>
  LargeMemoryAllocator(const LargeMemoryAllocator<U>&) {}

  T* allocate(std::size_t n) { return static_cast<T*>(allocate_large(bytes_of<T>(n))); }
  void deallocate(T* memory, std::size_t n) { free_large(memory, n * sizeof(T)); }

  friend bool operator==(const LargeMemoryAllocator&, const LargeMemoryAllocator&) {
    return true;
  }
};

// An array of plain values in memory from allocate_large that can take over
// the memory of another array the caller is done with (`reusing`). Memory
// the system has just handed out costs far more at its first touch than
// memory the process holds already (touching 64 MiB of it took 28 to 178 ms
// on a virtual machine that hands freed memory back to its host); the sort
// of the 10M corpus takes its 31 MiB from the index this way.
template <typename T>
class LargeArray {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

 public:
  LargeArray() = default;
  // `size` values, each zero.
  explicit LargeArray(std::size_t size)
      : LargeArray(size, allocate_large(bytes_of<T>(size)), bytes_of<T>(size)) {
    std::memset(static_cast<void*>(data_), 0, bytes_);
  }
  // `size` values, not yet set, in the memory of `other` when it has room
  // for them, else in new memory; `other` is left empty either way.
  template <typename U>
  static LargeArray reusing(LargeArray<U>& other, std::size_t size) {
    const std::size_t bytes = bytes_of<T>(size);
    LargeArray<U> done = std::move(other);
    if (done.bytes_ >= bytes && alignof(T) <= alignof(U)) {
      return LargeArray(size, std::exchange(done.data_, nullptr), std::exchange(done.bytes_, 0));
    }
    done = LargeArray<U>();  // freed before the new block is taken
    return LargeArray(size, allocate_large(bytes), bytes);
  }

  LargeArray(LargeArray&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        bytes_(std::exchange(other.bytes_, 0)) {}
  LargeArray& operator=(LargeArray&& other) noexcept {
    LargeArray(std::move(other)).swap(*this);
    return *this;
  }
  ~LargeArray() {
    if (data_ != nullptr) free_large(data_, bytes_);
  }
  void swap(LargeArray& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(bytes_, other.bytes_);
  }

  std::size_t size() const { return size_; }
  T* data() { return data_; }
  const T* data() const { return data_; }
  T& operator[](std::size_t i) { return data_[i]; }
  const T& operator[](std::size_t i) const { return data_[i]; }
  T* begin() { return data_; }
  T* end() { return data_ + size_; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }

 private:
  template <typename U>
  friend class LargeArray;

  // Takes `block`, `bytes` long, and begins the lives of `size` values in it.
  LargeArray(std::size_t size, void* block, std::size_t bytes)
      : data_(static_cast<T*>(block)), size_(size), bytes_(bytes) {
    std::uninitialized_default_construct_n(data_, size_);
  }

  T* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t bytes_ = 0;  // as allocated, which may be more than size_ values
};

#endif  // DEDUPE_LARGE_MEMORY_H_
