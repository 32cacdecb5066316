// An in-process ISyncTransport between a sync client and a FakeSyncService:
// every frame the client sends (its prefix call, then its body call) is
// checked and handed to the service as one sync frame; pump() hands the
// service's answers back to the observer one frame at a time. Records what
// was sent. Header-only; runs on the thread that calls it.
#ifndef ZP_TESTS_FAKES_FAKE_SYNC_TRANSPORT_H
#define ZP_TESTS_FAKES_FAKE_SYNC_TRANSPORT_H

#include <cstdint>
#include <string>
#include <vector>

#include "crdt_client/proxy_client/var_length.h"
#include "fakes/fake_sync_service.h"
#include "sync/sync_interfaces.h"

namespace zorva::testing {

class FakeSyncTransport : public base::ISyncTransport {
 public:
  explicit FakeSyncTransport(FakeSyncService& service, size_t client = 0) : service_(service), client_(client) {}

  void startSync() override {}
  void notifySyncAbort() override {}
  void send(const void* data, size_t len) override {
    const std::string bytes(static_cast<const char*>(data), len);
    sends.push_back(bytes);
    if (!pending_prefix_) {
      pending_prefix_ = true;
      prefix_ = bytes;
      return;
    }
    pending_prefix_ = false;
    std::span<const uint8_t> in(reinterpret_cast<const uint8_t*>(prefix_.data()), prefix_.size());
    uint64_t total = 0;
    if (!crdt_client::readVarLength(in, total) || !in.empty() || total != prefix_.size() + len) {
      ++bad_prefixes;
      return;
    }
    frames.push_back(bytes);
    if (connected) service_.onClientBytes(client_, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data), len));
  }
  void setObserver(base::ISyncTransportObserver* o) override { observer = o; }

  // Hands every frame waiting for this client to the observer; the count.
  size_t pump() {
    size_t n = 0;
    auto& box = service_.outbox(client_);
    while (connected && observer != nullptr && !box.empty()) {
      std::string frame = std::move(box.front());
      box.pop_front();
      observer->onDataReceived(frame.data(), frame.size());
      ++n;
    }
    return n;
  }

  base::ISyncTransportObserver* observer = nullptr;
  bool connected = true;  // false: frames are dropped both ways
  std::vector<std::string> sends;
  std::vector<std::string> frames;
  size_t bad_prefixes = 0;

 private:
  FakeSyncService& service_;
  size_t client_;
  bool pending_prefix_ = false;
  std::string prefix_;
};

}  // namespace zorva::testing

#endif  // ZP_TESTS_FAKES_FAKE_SYNC_TRANSPORT_H
