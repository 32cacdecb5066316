// C++ entry of the queue layer for code that already holds its work as a
// closure: the closure moves into the queued task, where the C calls would
// need a heap copy of it passed as an argument.
#ifndef ZP_XPAL_XPAL_CLOSURE_H
#define ZP_XPAL_XPAL_CLOSURE_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <new>
#include <type_traits>
#include <utility>

#include "xpal/xpal.h"

// A queued closure `void(uint64_t queued_ts, void* robj)` stored inside the
// task itself when it fits kInlineSize bytes and moves without throwing; a
// larger capture goes to the heap. Move-only.
class XpalTaskClosure {
 public:
  static constexpr size_t kInlineSize = 48;

  XpalTaskClosure() noexcept = default;

  template <typename F, typename D = std::decay_t<F>,
            typename = std::enable_if_t<!std::is_same_v<D, XpalTaskClosure>>>
  XpalTaskClosure(F&& f) {  // NOLINT(google-explicit-constructor): a closure is one
    if constexpr (fitsInline<D>()) {
      new (buf_) D(std::forward<F>(f));
      ops_ = &kInlineOps<D>;
    } else {
      *reinterpret_cast<D**>(buf_) = new D(std::forward<F>(f));
      ops_ = &kHeapOps<D>;
    }
  }

  XpalTaskClosure(XpalTaskClosure&& o) noexcept { take(o); }
  XpalTaskClosure& operator=(XpalTaskClosure&& o) noexcept {
    if (this != &o) {
      reset();
      take(o);
    }
    return *this;
  }
  XpalTaskClosure(const XpalTaskClosure&) = delete;
  XpalTaskClosure& operator=(const XpalTaskClosure&) = delete;
  ~XpalTaskClosure() { reset(); }

  explicit operator bool() const noexcept { return ops_ != nullptr; }
  // True when the closure lives on the heap (for tests of the inline path).
  bool onHeap() const noexcept { return ops_ != nullptr && ops_->heap; }

  void operator()(uint64_t queued_ts, void* robj) { ops_->invoke(buf_, queued_ts, robj); }

  // Destroys the held closure (and what it captured) now.
  void reset() noexcept {
    if (ops_) {
      ops_->destroy(buf_);
      ops_ = nullptr;
    }
  }

 private:
  struct Ops {
    void (*invoke)(void* buf, uint64_t ts, void* robj);
    // Move-constructs the closure of `from` into `to` and destroys `from`'s.
    void (*relocate)(void* from, void* to) noexcept;
    void (*destroy)(void* buf) noexcept;
    bool heap;
  };

  template <typename D>
  static constexpr bool fitsInline() {
    return sizeof(D) <= kInlineSize && alignof(D) <= alignof(void*) &&
           std::is_nothrow_move_constructible_v<D>;
  }

  template <typename D>
  static constexpr Ops kInlineOps = {
      [](void* buf, uint64_t ts, void* robj) { (*static_cast<D*>(buf))(ts, robj); },
      [](void* from, void* to) noexcept {
        new (to) D(std::move(*static_cast<D*>(from)));
        static_cast<D*>(from)->~D();
      },
      [](void* buf) noexcept { static_cast<D*>(buf)->~D(); },
      false,
  };

  template <typename D>
  static constexpr Ops kHeapOps = {
      [](void* buf, uint64_t ts, void* robj) { (**static_cast<D**>(buf))(ts, robj); },
      [](void* from, void* to) noexcept { *static_cast<D**>(to) = *static_cast<D**>(from); },
      [](void* buf) noexcept { delete *static_cast<D**>(buf); },
      true,
  };

  void take(XpalTaskClosure& o) noexcept {
    if (o.ops_) {
      o.ops_->relocate(o.buf_, buf_);
      ops_ = std::exchange(o.ops_, nullptr);
    }
  }

  // The operations first: with a small capture, a task's header, these and
  // the capture share one cache line.
  const Ops* ops_ = nullptr;
  alignas(void*) unsigned char buf_[kInlineSize];
};

// As xpal_mpq_run without a done queue: 0 when accepted, else a negative
// error (errno set) and the closure is dropped. The closure gets the queued
// time stamp and the run's reference object (XPAL_REF_FREE_ONLY when `ref`
// died first).
int xpal_mpq_run_closure(int qid, xpal_ref_t ref, const char* name, XpalTaskClosure&& closure);

#endif  // ZP_XPAL_XPAL_CLOSURE_H
