/*
 * Replaces the global operator new and delete so that a test can count heap allocations between a
 * start call and stopCounting(). The new operators go through allocCounted(), which bumps a shared
 * counter while counting is on and takes the block from malloc; the deletes hand it back to free.
 * The counter and switches are global, so one measurement runs at a time.
 */
#include "alloc_counting.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

// Every allocation of the program passes here, on every thread.
std::atomic<bool> alloc_counting_on{false};
std::atomic<long> alloc_counting_count{0};
std::atomic<bool> alloc_counting_one_thread{false};
thread_local bool alloc_counting_this_thread = false;

void* allocCounted(std::size_t size) {
  if (alloc_counting_on.load(std::memory_order_relaxed) &&
      (!alloc_counting_one_thread.load(std::memory_order_relaxed) ||
       alloc_counting_this_thread)) {
    alloc_counting_count.fetch_add(1);
  }
  // malloc(0) may return null, which the throwing operators would turn into bad_alloc, so an empty
  // request takes one byte.
  return std::malloc(size == 0 ? 1 : size);
}

}  // namespace

namespace testing_alloc {

void startCounting() {
  alloc_counting_count = 0;
  alloc_counting_one_thread = false;
  alloc_counting_on = true;
}

void startCountingThisThread() {
  alloc_counting_count = 0;
  alloc_counting_this_thread = true;
  alloc_counting_one_thread = true;
  alloc_counting_on = true;
}

long stopCounting() {
  alloc_counting_on = false;
  // Clears the flag of the calling thread only, so a count begun with startCountingThisThread()
  // has to be stopped on that same thread.
  alloc_counting_this_thread = false;
  return alloc_counting_count.load();
}

}  // namespace testing_alloc

void* operator new(std::size_t size) {
  if (void* p = allocCounted(size)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocCounted(size); }
void* operator new[](std::size_t size) {
  if (void* p = allocCounted(size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return allocCounted(size);
}
// Every plain form is replaced together, so each block is freed by the
// allocator that made it.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
