// The queue side of a loopback multipath listener (see fakes/nyt_listener.h).
// Everything here runs on the listener's queue but the counters, which the
// test threads read under mu_.
#ifndef ZP_TESTS_FAKES_NYT_LISTENER_CORE_H
#define ZP_TESTS_FAKES_NYT_LISTENER_CORE_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "nyt/config/nyt_config.h"
#include "nyt/media/default_stream_factory.h"
#include "nyt/media/media_stream_factory.h"
#include "nyt/network/session_builder.h"

namespace zorva::nyt::sim {
class TestProofSource;
}
namespace zorva::nyt::udp {
class UdpTransport;
}

namespace zorva::testing {

class NytListenerCore : public nyt::SessionBuilderVisitor {
 public:
  struct Setup {
    // Seeds the server's random source.
    uint32_t seed = 0;
    // The UDP port on 127.0.0.1; 0: a port the system picks.
    uint16_t port = 0;
    // Accepts the client's further paths.
    bool multipath = false;
    // The sessions' paths raise their packet size by probing, as the
    // clients' do, instead of keeping the transport's starting size.
    bool mtuDiscovery = false;
    // The name the proof's leaf is made for; empty: the test PKI's default
    // leaf.
    std::string proofHost;
    // Makes the sessions' streams as the media edge's clients do (from each
    // stream's meta) rather than as the host transport does.
    bool mediaStreams = false;
  };

  NytListenerCore(int qid, Setup setup);
  ~NytListenerCore() override;
  NytListenerCore(const NytListenerCore&) = delete;
  NytListenerCore& operator=(const NytListenerCore&) = delete;

  // Crypto is offered, not demanded: clients with and without link
  // encryption are served alike. False when the socket or the server role
  // could not be made.
  bool start();
  // Drops the listener's sessions (dropSessions), then the server.
  void stop();
  // 0 until started.
  uint16_t port() const { return port_; }

  // Counters, under mu_.
  size_t accepted() const;
  size_t open() const;
  std::vector<std::string> earlyData() const;

 protected:
  // Ends what the listener keeps for its sessions; nothing is accepted any
  // more by then.
  virtual void dropSessions() = 0;
  // Counts a session the builder accepted and keeps its early data; false
  // once the listener is stopping (the session is then not the listener's).
  bool recordAccepted(const std::string& early);
  void setOpen(size_t open);
  bool stopping() const { return stopping_; }

  const int qid_;
  // Guards the counters the test threads read, the listener's as well.
  mutable std::mutex mu_;

 private:
  const Setup setup_;
  nyt::udp::UdpTransport* socket_ = nullptr;  // one reference ours
  nyt::DefaultStreamFactory hostFactory_{nullptr};
  nyt::MediaStreamFactory mediaFactory_;
  nyt::NytConfig config_;
  nyt::SessionBuilder* builder_ = nullptr;
  std::shared_ptr<nyt::sim::TestProofSource> proofSource_;
  bool stopping_ = false;
  uint16_t port_ = 0;

  std::vector<std::string> earlyData_;
  size_t accepted_ = 0;
  size_t open_ = 0;
};

}  // namespace zorva::testing

#endif  // ZP_TESTS_FAKES_NYT_LISTENER_CORE_H
