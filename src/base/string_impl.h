/*
 * Holds a std::string and serves it through the public string interface, handing out pointers
 * straight into that storage and creating and deleting heap copies of itself on request.
 */
#ifndef ZP_BASE_STRING_IMPL_H
#define ZP_BASE_STRING_IMPL_H

#include <string>

#include "zorva/zorva_string.h"

namespace zorva::base {

// The library's implementation of the public string: one std::string.
class StringImpl : public util::IString {
 public:
  StringImpl() = default;
  explicit StringImpl(std::string text) : text_(std::move(text)) {}

  bool empty() const override { return text_.empty(); }
  const char* c_str() override { return text_.c_str(); }
  const char* data() override { return text_.c_str(); }
  size_t length() override { return text_.size(); }
  util::IString* clone() override { return new StringImpl(text_); }
  // Only for objects made with new, as clone() does.
  void release() override { delete this; }

  ~StringImpl() override = default;

 private:
  std::string text_;
};

}  // namespace zorva::base

#endif  // ZP_BASE_STRING_IMPL_H
