// Counts the program's operator new calls, for benchmarks that report
// allocations per operation. Include it from exactly one file of a benchmark
// program: it replaces the global allocation functions.
#ifndef ZP_BENCH_ALLOC_COUNTER_H
#define ZP_BENCH_ALLOC_COUNTER_H

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

inline std::atomic<uint64_t> g_bench_allocations{0};

inline uint64_t benchAllocations() { return g_bench_allocations.load(std::memory_order_relaxed); }

// The calling thread's allocations only.
inline thread_local uint64_t t_bench_thread_allocations = 0;
inline uint64_t benchThreadAllocations() { return t_bench_thread_allocations; }

// Out of line, so that the optimiser never pairs an inlined malloc with an
// operator delete and reads them as mismatched.
__attribute__((noinline)) void* operator new(size_t size) {
  g_bench_allocations.fetch_add(1, std::memory_order_relaxed);
  ++t_bench_thread_allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, size_t) noexcept { std::free(p); }

// Over-aligned types (audio frames among them) come here; without these the
// count would miss them.
__attribute__((noinline)) void* operator new(size_t size, std::align_val_t alignment) {
  g_bench_allocations.fetch_add(1, std::memory_order_relaxed);
  ++t_bench_thread_allocations;
  const size_t align = static_cast<size_t>(alignment);
  const size_t rounded = size == 0 ? align : (size + align - 1) / align * align;
  if (void* p = std::aligned_alloc(align, rounded)) return p;
  throw std::bad_alloc();
}
__attribute__((noinline)) void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, size_t, std::align_val_t) noexcept { std::free(p); }

#endif  // ZP_BENCH_ALLOC_COUNTER_H
