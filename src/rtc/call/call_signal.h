// The signal type of the call's bank: the engine's signal contract (slots
// run in connection order on the emitting thread; receivers and the signal
// disconnect each other when either dies; a slot may disconnect or destroy
// receivers, connect new ones or destroy the signal) without any allocation
// per emit. Connections are held by pointer, so a slot that connects more
// never moves the callable that is running; entries dropped during an emit
// are compacted when the outermost emit returns.
//
// Threading: one thread (the engine's main queue); nothing here locks.
#ifndef ZP_RTC_CALL_CALL_SIGNAL_H
#define ZP_RTC_CALL_CALL_SIGNAL_H

#include <algorithm>
#include <cstddef>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "base/signal.h"

namespace zorva::rtc {

template <typename... Args>
class CallSignal : public base::SignalBase {
 public:
  CallSignal() = default;
  ~CallSignal() override {
    for (EmitFrame* f = frames_; f != nullptr; f = f->outer) f->destroyed = true;
    disconnectAll();
  }

  // Connects a callable for the receiver; the receiver remembers the signal.
  template <typename F>
  void connect(base::SignalReceiver* receiver, F&& f) {
    auto c = std::make_unique<Connection>();
    c->receiver = receiver;
    c->slot = std::forward<F>(f);
    connections_.push_back(std::move(c));
    if (receiver != nullptr) receiver->addSignal(this);
  }

  void disconnect(base::SignalReceiver* receiver) {
    dropReceiver(receiver);
    if (receiver != nullptr) receiver->removeSignal(this);
  }

  void disconnectAll() {
    for (auto& c : connections_) {
      if (c->connected && c->receiver != nullptr) c->receiver->removeSignal(this);
      c->connected = false;
    }
    compact();
  }

  // Calls the connections present when the emit began, in order, skipping
  // those dropped meanwhile.
  void emit(Args... args) {
    if (connections_.empty()) return;
    EmitFrame frame{frames_};
    frames_ = &frame;
    const size_t n = connections_.size();
    for (size_t i = 0; i < n; ++i) {
      Connection* c = connections_[i].get();
      if (c->connected) c->slot(args...);
      if (frame.destroyed) return;
    }
    frames_ = frame.outer;
    if (frames_ == nullptr && dirty_) compact();
  }
  void operator()(Args... args) { emit(std::forward<Args>(args)...); }

  size_t connectionCount() const {
    return static_cast<size_t>(std::count_if(connections_.begin(), connections_.end(),
                                             [](const auto& c) { return c->connected; }));
  }

  void dropReceiver(base::SignalReceiver* r) override {
    for (auto& c : connections_) {
      if (c->receiver == r) c->connected = false;
    }
    compact();
  }

 private:
  struct Connection {
    base::SignalReceiver* receiver = nullptr;
    std::function<void(Args...)> slot;
    bool connected = true;
  };
  // One running emit; frames chain outwards for nested emits.
  struct EmitFrame {
    EmitFrame* outer = nullptr;
    bool destroyed = false;
  };

  // Removes dropped connections, unless an emit is walking the list.
  void compact() {
    if (frames_ != nullptr) {
      dirty_ = true;
      return;
    }
    connections_.erase(std::remove_if(connections_.begin(), connections_.end(),
                                      [](const auto& c) { return !c->connected; }),
                       connections_.end());
    dirty_ = false;
  }

  std::vector<std::unique_ptr<Connection>> connections_;
  EmitFrame* frames_ = nullptr;
  bool dirty_ = false;
};

}  // namespace zorva::rtc

#endif  // ZP_RTC_CALL_CALL_SIGNAL_H
