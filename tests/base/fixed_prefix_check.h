// Checks for a message class on the checked-once framing path: it must write
// the bytes its own field-by-field marshall writes, read back what that
// path reads, and refuse the message cut at any length.
#ifndef ZP_TESTS_BASE_FIXED_PREFIX_CHECK_H
#define ZP_TESTS_BASE_FIXED_PREFIX_CHECK_H

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "base/packer.h"
#include "base/packet.h"

namespace testing_fixed_prefix {

// `same(a, b)` tells whether two messages of class T hold the same fields.
template <class T, class Same>
::testing::AssertionResult bothPathsAgree(const T& sample, Same same) {
  static_assert(::commons::FixedPrefixMessage<T>, "the class must take the checked-once path");
  using Bytes = std::vector<uint8_t>;
  ::commons::packer checkedPk;
  static_cast<const ::commons::packet&>(sample).pack(checkedPk);
  const Bytes checked(checkedPk.message(), checkedPk.message() + checkedPk.length());
  ::commons::packer fixedPk;
  ::commons::packTyped(sample, fixedPk);
  const Bytes fixed(fixedPk.message(), fixedPk.message() + fixedPk.length());
  if (fixed != checked) return ::testing::AssertionFailure() << "the packed bytes differ";

  T byFixed;
  ::commons::unpacker up(checked.data(), checked.size());
  up.rewind();
  ::commons::unmarshallTyped(byFixed, up);
  if (!up.ok() || up.remaining() != 0) {
    return ::testing::AssertionFailure() << "the checked-once read did not take the whole message";
  }
  if (!same(byFixed, sample)) return ::testing::AssertionFailure() << "the read fields differ";
  if (byFixed.service() != sample.service() || byFixed.uri() != sample.uri()) {
    return ::testing::AssertionFailure() << "service or uri differ";
  }

  for (size_t n = 0; n < checked.size(); ++n) {
    // Exactly n bytes of their own: a read past them shows under ASan.
    ::commons::unpacker cut(checked.data(), n, /*copy=*/true);
    cut.rewind();
    T m;
    ::commons::unmarshallTyped(m, cut);
    if (cut.ok()) return ::testing::AssertionFailure() << "accepted the first " << n << " bytes";
  }
  return ::testing::AssertionSuccess();
}

}  // namespace testing_fixed_prefix

#endif  // ZP_TESTS_BASE_FIXED_PREFIX_CHECK_H
