// A counted engine object held without counting: the test owns it directly
// (on the stack or in a unique_ptr) and decides when it dies, for instance
// while work it queued is still waiting.
#ifndef ZP_TESTS_FAKES_UNCOUNTED_H
#define ZP_TESTS_FAKES_UNCOUNTED_H

namespace zorva {

template <typename T>
class UncountedForTest final : public T {
 public:
  void AddRef() const override {}
  bool Release() const override { return true; }
  bool HasOneRef() const override { return true; }
};

}  // namespace zorva

#endif  // ZP_TESTS_FAKES_UNCOUNTED_H
