#ifndef DEDUPE_PREFETCH_H_
#define DEDUPE_PREFETCH_H_

// Starts fetching the cache line that holds `address` into the cache and
// returns at once, so that a later load of it waits less or not at all. It
// is only a hint: nothing is read, so any address may be given. Where the
// compiler offers no way to ask, it does nothing, and the loads wait.
inline void prefetch(const void* address) {
#if defined(__GNUC__)
  __builtin_prefetch(address);
#else
  (void)address;
#endif
}

#endif  // DEDUPE_PREFETCH_H_
