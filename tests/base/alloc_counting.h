// Counts the program's heap allocations while a test asks. The replaced
// operators live in alloc_counting.cpp, once per test program.
#ifndef ZP_TESTS_BASE_ALLOC_COUNTING_H
#define ZP_TESTS_BASE_ALLOC_COUNTING_H

namespace testing_alloc {

void startCounting();
// Counts only the calling thread's allocations (the work other threads do
// meanwhile is not the path under test).
void startCountingThisThread();
// Stops counting and returns the allocations made since startCounting().
long stopCounting();

}  // namespace testing_alloc

#endif  // ZP_TESTS_BASE_ALLOC_COUNTING_H
