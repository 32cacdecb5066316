// The engine's signals: a signal holds a list of connections (a receiver and
// a callable); emitting calls each connection in list order on the emitting
// thread. Receivers and signals disconnect each other when either dies.
//
// Threading: a signal, its connections and its receivers belong to one thread
// (in practice one queue); nothing here locks.
#ifndef ZP_BASE_SIGNAL_H
#define ZP_BASE_SIGNAL_H

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace zorva::base {

class SignalBase;

// Base of every object that connects to signals; remembers the signals it is
// connected to and leaves them when it is destroyed.
class SignalReceiver {
 public:
  SignalReceiver() = default;
  virtual ~SignalReceiver() { disconnectAllSignals(); }
  SignalReceiver(const SignalReceiver&) = delete;
  SignalReceiver& operator=(const SignalReceiver&) = delete;

  void addSignal(SignalBase* s) {
    if (std::find(signals_.begin(), signals_.end(), s) == signals_.end()) signals_.push_back(s);
  }
  void removeSignal(SignalBase* s) {
    signals_.erase(std::remove(signals_.begin(), signals_.end(), s), signals_.end());
  }
  // Leaves every signal this receiver is connected to.
  void disconnectAllSignals();
  size_t signalCount() const { return signals_.size(); }

 private:
  std::vector<SignalBase*> signals_;
};

class SignalBase {
 public:
  SignalBase();
  virtual ~SignalBase() = default;
  SignalBase(const SignalBase&) = delete;
  SignalBase& operator=(const SignalBase&) = delete;

  // Drops every connection of the receiver (without touching its set).
  virtual void dropReceiver(SignalReceiver* r) = 0;
  // Kernel thread id of the creating thread.
  int64_t threadId() const { return thread_id_; }

 private:
  int64_t thread_id_;
};

inline void SignalReceiver::disconnectAllSignals() {
  auto signals = std::move(signals_);
  signals_.clear();
  for (SignalBase* s : signals) s->dropReceiver(this);
}

// One connected slot of a signal.
template <typename... Args>
struct SignalConnection {
  SignalReceiver* receiver = nullptr;
  std::function<void(Args...)> slot;
  bool connected = true;
};

template <typename... Args>
class Signal : public SignalBase {
 public:
  Signal() = default;
  ~Signal() override {
    *alive_ = false;
    disconnectAll();
  }

  // Connects a callable for the receiver; the receiver remembers the signal.
  template <typename F>
  void connect(SignalReceiver* receiver, F&& f) {
    auto c = std::make_shared<SignalConnection<Args...>>();
    c->receiver = receiver;
    c->slot = std::forward<F>(f);
    connections_.push_back(std::move(c));
    if (receiver) receiver->addSignal(this);
  }

  // Removes every connection of the receiver.
  void disconnect(SignalReceiver* receiver) {
    dropReceiver(receiver);
    if (receiver) receiver->removeSignal(this);
  }

  // Removes every connection, telling each receiver.
  void disconnectAll() {
    auto conns = std::move(connections_);
    connections_.clear();
    for (auto& c : conns) {
      c->connected = false;
      if (c->receiver) c->receiver->removeSignal(this);
    }
  }

  // Calls every connection in list order. A slot may disconnect receivers,
  // destroy receivers or destroy the signal itself; later slots then see it.
  void emit(Args... args) {
    auto alive = alive_;
    auto snapshot = connections_;
    for (auto& c : snapshot) {
      if (!*alive) return;
      if (c->connected) c->slot(args...);
    }
  }
  void operator()(Args... args) { emit(std::forward<Args>(args)...); }

  size_t connectionCount() const { return connections_.size(); }

  void dropReceiver(SignalReceiver* r) override {
    for (auto& c : connections_) {
      if (c->receiver == r) c->connected = false;
    }
    connections_.erase(std::remove_if(connections_.begin(), connections_.end(),
                                      [r](const auto& c) { return c->receiver == r; }),
                       connections_.end());
  }

 private:
  std::vector<std::shared_ptr<SignalConnection<Args...>>> connections_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace zorva::base

#endif  // ZP_BASE_SIGNAL_H
