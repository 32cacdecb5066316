// Deferred deletion for objects that call out to the host or to visitors and
// may be asked to go away from inside such a call.
//
//   void Connection::NotifyClosed() {
//     CallbackGuard guard(*this);
//     visitor_->OnClosed();   // may call Delete() on this connection
//   }                         // the connection is deleted here if it did
//
// Nothing of the object may be touched after the guard's scope ends.
#ifndef ZP_NYT_BASE_SAFE_DELETABLE_H
#define ZP_NYT_BASE_SAFE_DELETABLE_H

#include <cstdint>

namespace zorva::nyt {

class SafeDeletable {
 public:
  SafeDeletable() = default;
  virtual ~SafeDeletable() = default;
  SafeDeletable(const SafeDeletable&) = delete;
  SafeDeletable& operator=(const SafeDeletable&) = delete;

  // Deletes the object now, or, inside one of its callbacks, when the
  // outermost callback returns.
  void Delete() {
    if (in_callback_ != 0) {
      delete_pending_ = 1;
      return;
    }
    DeleteNow();
  }

  bool in_callback() const { return in_callback_ != 0; }
  bool delete_pending() const { return delete_pending_ != 0; }

 private:
  friend class CallbackGuard;
  // Kept out of line: inlined where the object's address was read from a
  // container, GCC 12 at -O3 takes the address for the container's own
  // storage and warns that a non-heap pointer is freed.
  [[gnu::noinline]] void DeleteNow() { delete this; }
  uint8_t in_callback_ = 0;
  uint8_t delete_pending_ = 0;
};

// Marks the object as inside a callback for the guard's scope; the outermost
// guard deletes the object on exit when deletion was asked for meanwhile.
class CallbackGuard {
 public:
  explicit CallbackGuard(SafeDeletable& object)
      : object_(object), outer_(object.in_callback_ == 0) {
    object_.in_callback_ = 1;
  }
  ~CallbackGuard() {
    if (!outer_) return;
    object_.in_callback_ = 0;
    if (object_.delete_pending_ != 0) object_.DeleteNow();
  }
  CallbackGuard(const CallbackGuard&) = delete;
  CallbackGuard& operator=(const CallbackGuard&) = delete;

 private:
  SafeDeletable& object_;
  const bool outer_;
};

}  // namespace zorva::nyt

#endif  // ZP_NYT_BASE_SAFE_DELETABLE_H
