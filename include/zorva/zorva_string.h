// The public string handle through which the library hands text to the
// application.
#ifndef ZORVA_ZORVA_STRING_H
#define ZORVA_ZORVA_STRING_H

#include <cstddef>

namespace zorva::util {

// A string owned by the library. The holder releases it with release(); the
// text stays valid until then.
class IString {
 public:
  virtual bool empty() const = 0;
  virtual const char* c_str() = 0;
  virtual const char* data() = 0;
  virtual size_t length() = 0;
  // A new string with a copy of the text; the caller releases it.
  virtual IString* clone() = 0;
  virtual void release() = 0;

 protected:
  virtual ~IString() = default;
};

// Owns one IString.
class AString {
 public:
  AString() = default;
  explicit AString(IString* s) : s_(s) {}
  ~AString() { reset(); }
  AString(const AString&) = delete;
  AString& operator=(const AString&) = delete;
  AString(AString&& o) noexcept : s_(o.s_) { o.s_ = nullptr; }
  AString& operator=(AString&& o) noexcept {
    if (this != &o) {
      reset(o.s_);
      o.s_ = nullptr;
    }
    return *this;
  }

  // Releases the held string unless it is `s`, then holds `s`.
  void reset(IString* s = nullptr) {
    if (s_ && s_ != s) s_->release();
    s_ = s;
  }
  IString* get() const { return s_; }
  IString* operator->() const { return s_; }
  explicit operator bool() const { return s_ != nullptr; }

 private:
  IString* s_ = nullptr;
};

}  // namespace zorva::util

#endif  // ZORVA_ZORVA_STRING_H
