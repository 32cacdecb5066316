// What the fakes' loopback multipath listeners share: the library's own
// server role on a 127.0.0.1 UDP socket, run on an `xpal` queue of the
// listener's own (so its alarms follow the, in tests virtual, `xpal` clock),
// with the counters the test threads read.
//
// NytListenerHost is the listener's public face: it owns the queue and the
// core, starts the core on the queue and stops it there before the queue
// ends. NytListenerCore (fakes/nyt_listener_core.h) is the part that lives on
// the queue: the session builder, the socket and the proof source; each
// listener adds what it does with the sessions it accepts.
#ifndef ZP_TESTS_FAKES_NYT_LISTENER_H
#define ZP_TESTS_FAKES_NYT_LISTENER_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zorva::testing {

class NytListenerCore;

class NytListenerHost {
 public:
  NytListenerHost(const NytListenerHost&) = delete;
  NytListenerHost& operator=(const NytListenerHost&) = delete;

  // False when the queue, the socket or the server role could not be made.
  bool ok() const;
  // The UDP port on 127.0.0.1 (host order); 0 when not ok.
  uint16_t port() const;
  // Sessions accepted since the start, and the ones still open.
  size_t sessionCount() const;
  size_t openSessions() const;
  // The early data of every accepted session, in order.
  std::vector<std::string> earlyData() const;

 protected:
  // Makes the listener's queue, named `name`; with `ownIo` the queue reads
  // its sockets on its own thread rather than through the reactor's.
  NytListenerHost(const char* name, bool ownIo);
  // Stops the core on its queue, then ends the queue.
  ~NytListenerHost();

  // The queue; 0 or less when it could not be made.
  int qid() const { return qid_; }
  // Starts `core` (made for qid()) on the queue; a core that fails to start
  // is stopped again and the listener is not ok.
  void start(std::unique_ptr<NytListenerCore> core);
  // Runs `fn` on the queue and waits for it; does nothing without a core.
  void onQueue(const char* what, const std::function<void()>& fn) const;
  template <class C>
  C* coreAs() const {
    return static_cast<C*>(core_.get());
  }

 private:
  int qid_ = -1;
  std::unique_ptr<NytListenerCore> core_;
};

}  // namespace zorva::testing

#endif  // ZP_TESTS_FAKES_NYT_LISTENER_H
