// Reference counting of the engine's public objects: the three counting
// operations every counted interface starts with, and the smart pointer that
// holds one reference.
#ifndef ZORVA_ZORVA_REFPTR_H
#define ZORVA_ZORVA_REFPTR_H

#include <cstddef>
#include <utility>

namespace zorva {

// The counting operations; they occupy the first three slots of every
// counted interface, before its destructor. Any thread.
class RefCountInterface {
 public:
  virtual void AddRef() const = 0;
  // False when this call dropped the last reference (the object is then on
  // its way out and must not be used by the caller).
  virtual bool Release() const = 0;
  virtual bool HasOneRef() const = 0;

 protected:
  virtual ~RefCountInterface() = default;
};

// Holds one reference to a counted object (or nothing). Copying takes a
// further reference; destruction and reset give it back.
template <typename T>
class zorva_refptr {
 public:
  zorva_refptr() = default;
  zorva_refptr(std::nullptr_t) {}
  // Takes a new reference to `p`.
  zorva_refptr(T* p) : ptr_(p) {
    if (ptr_) ptr_->AddRef();
  }
  template <typename U>
  zorva_refptr(const zorva_refptr<U>& other) : zorva_refptr(other.get()) {}
  zorva_refptr(const zorva_refptr& other) : zorva_refptr(other.ptr_) {}
  zorva_refptr(zorva_refptr&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
  ~zorva_refptr() {
    if (ptr_) ptr_->Release();
  }

  zorva_refptr& operator=(const zorva_refptr& other) {
    zorva_refptr(other).swap(*this);
    return *this;
  }
  zorva_refptr& operator=(zorva_refptr&& other) noexcept {
    zorva_refptr(std::move(other)).swap(*this);
    return *this;
  }
  zorva_refptr& operator=(T* p) {
    zorva_refptr(p).swap(*this);
    return *this;
  }

  void swap(zorva_refptr& other) noexcept { std::swap(ptr_, other.ptr_); }
  T* get() const { return ptr_; }
  T* operator->() const { return ptr_; }
  T& operator*() const { return *ptr_; }
  explicit operator bool() const { return ptr_ != nullptr; }

 private:
  T* ptr_ = nullptr;
};

}  // namespace zorva

#endif  // ZORVA_ZORVA_REFPTR_H
