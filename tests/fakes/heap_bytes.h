// What the process's heap holds now, for tests that watch it grow: the bytes
// of live allocations (the sanitizer's own count under AddressSanitizer,
// else the C library's in-use total), and the resident set from /proc.
#ifndef ZP_TESTS_FAKES_HEAP_BYTES_H
#define ZP_TESTS_FAKES_HEAP_BYTES_H

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>

#if defined(__SANITIZE_ADDRESS__)
#define ZP_HEAP_BYTES_FROM_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZP_HEAP_BYTES_FROM_SANITIZER 1
#endif
#endif

#ifdef ZP_HEAP_BYTES_FROM_SANITIZER
// The sanitizer runtime's count; declared here, since not every compiler
// installs its interface headers.
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#endif

namespace zorva::testing {

// Bytes held by live allocations of every thread.
inline size_t heapBytesInUse() {
#ifdef ZP_HEAP_BYTES_FROM_SANITIZER
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

// The resident set size in bytes, and the part of it that is the process's
// own memory rather than pages of mapped files (which the kernel may drop
// and read again at any time); 0 when /proc cannot be read.
inline size_t residentBytes(bool anonymousOnly = false) {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  unsigned long pages = 0;
  unsigned long resident = 0;
  unsigned long shared = 0;
  const int n = std::fscanf(f, "%lu %lu %lu", &pages, &resident, &shared);
  std::fclose(f);
  if (n != 3) return 0;
  const unsigned long kept = anonymousOnly ? resident - std::min(resident, shared) : resident;
  return static_cast<size_t>(kept) * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace zorva::testing

#endif  // ZP_TESTS_FAKES_HEAP_BYTES_H
