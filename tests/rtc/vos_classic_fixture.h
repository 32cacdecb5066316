// The call double and loopback fixture shared by the classic edge client's
// tests: one client on the main queue against a FakeMediaEdge.
#ifndef ZP_TESTS_RTC_VOS_CLASSIC_FIXTURE_H
#define ZP_TESTS_RTC_VOS_CLASSIC_FIXTURE_H

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "ap/ap_loopback_support.h"
#include "call_param_store.h"
#include "fakes/fake_media_edge.h"
#include "fakes/quiet_media_call_port.h"
#include "fakes/service_log_capture.h"
#include "rtc/call/call_signals.h"
#include "rtc/call/capability_set.h"
#include "rtc/signaling/vos_classic_client.h"
#include "rtc/signaling/vos_classic_messages.h"
#include "rtc/signaling/vos_events.h"
#include "rtc/signaling/vos_media_messages.h"
#include "rtc/signaling/vos_media_plane.h"

namespace zorva::rtc::testing_classic {

using ::zorva::rtc::QuietMediaCallPort;

// The call around one classic client: plain fields a case may change, the
// events and token-expired signals recorded in order.
class ClassicCallDouble : public VosClassicCallPort, public VosStreamStatusSource {
 public:
  // The facility pointer is kept bare and not owned. It has to outlive the double, because
  // createUdpTransport calls through it whenever the client opens a path.
  explicit ClassicCallDouble(transport::TransportFacility* facility) : facility_(facility) {}

  // VosLoginCallView
  const char* logTag() const override { return "[call-c]"; }
  // Reads back what setLinkStatus last wrote, so the client's own transitions are visible to it. A
  // new double starts at 1.
  int32_t linkStatus() const override { return link; }
  // Stays 77 in MediaRecordingPeer as well: the cid given to that class is returned from
  // mediaCid() alone.
  uint32_t cid() const override { return 77; }
  uint32_t localUid() const override { return 4321; }
  int32_t clientRole() const override { return role; }
  int32_t channelProfile() const override { return 1; }
  int32_t audioScenario() const override { return 0; }
  int32_t networkType() const override { return 2; }
  bool userAccountMode() const override { return accountMode; }
  bool suaSwitch() const override { return false; }
  uint32_t instantAudioPeriod() const override { return 300; }
  std::string callId() const override { return "call-1"; }
  std::string channelName() const override { return "room"; }
  std::string info() const override { return ""; }
  // Follows setToken, so a token stored during the call is what the next read returns.
  std::string token() const override { return callToken; }
  std::string edgeLookupText() const override { return ""; }
  std::string localUserAccount() const override { return account; }
  std::string accountRegistrationText() const override { return ""; }
  std::optional<std::string> capabilityText() const override { return std::nullopt; }
  // The same store that the fixture's setParam writes, so a case changes the client's options
  // through this handle.
  int64_t parameterStore() const override { return store.handle(); }
  uint32_t subscribeFlags() const override { return 1; }
  void requestSelfAudioSubscription(uint32_t) override {}
  std::string systemInfo() const override { return "Linux"; }
  std::string localAddress() const override { return "127.0.0.1"; }
  std::string appConfigText() const override { return ""; }
  std::string processSessionId() const override { return "0123456789ABCDEF0123456789ABCDEF"; }
  int proxyType() const override { return 0; }

  // VosClassicCallPort
  void setLinkStatus(int32_t status) override { link = status; }
  bool inCall() const override { return inCallState; }
  bool hasVosList() const override { return false; }
  uint32_t elapsedSinceJoinMs() const override { return 0; }
  bool firstJoin() const override { return true; }
  int networkKind(const ip::sockaddr_t&) override { return 2; }
  // One call appends one entry to each of five parallel vectors, so index i names the same event
  // in all of them. The server is reduced to whether it was present, and its pointer is not kept
  // beyond the call.
  void emitVosEvent(const VosEventData& event) override {
    events.push_back(event.code);
    errors.push_back(event.errorCode);
    withServer.push_back(event.server != nullptr);
    messages.push_back(event.message);
    obfuscations.push_back(event.obfuscation);
  }
  void emitTokenExpired(bool expired) override { tokenExpired.push_back(expired); }
  // Hands out a real transport from the loopback facility, with the caller's observer passed
  // straight through, so traffic to the fake edge crosses actual sockets.
  transport::TransportPtr createUdpTransport(transport::INetworkTransportObserver* o) override {
    return facility_->CreateUdpTransport(o, false, nullptr, 0);
  }
  void updateWanIp(const std::string& address) override { wanIps.push_back(address); }
  bool isRefreshNeeded() override { return false; }
  void heavyReconnectForMultiIp() override {}
  CallSignals* callSignals() override { return &signals; }
  // Null until a case fills `capabilities`.
  CapabilitySetManager* capabilityManager() override { return capabilities.get(); }
  // Besides being recorded, the granted role becomes the one clientRole() returns. The
  // "rtc.client_role" option in the store is left alone, so after a grant the two may differ.
  void takeGrantedRole(int32_t granted) override {
    grantedRoles.push_back(granted);
    role = granted;
  }
  // Recorded only: `role` keeps its value, so clientRole() still gives the role held before the
  // refused change.
  void notifyClientRoleChangeFailed(int reason, int32_t current) override {
    roleFailures.push_back({reason, current});
  }
  void postEngineError(int code) override { engineErrors.push_back(code); }
  void notifyTokenWillExpire(const std::string& token, bool scrambledForm) override {
    willExpire.push_back({token, scrambledForm});
  }
  void setToken(const std::string& token) override { callToken = token; }
  void applyServerParameters(const std::string& json) override { appliedParameters.push_back(json); }

  // VosStreamStatusSource
  uint32_t streamStatusVersion() const override { return 5; }
  std::optional<std::string> streamTypeSummary() const override { return std::nullopt; }

  zorva::testing::CallParamStore store;
  int32_t link = 1;
  int32_t role = 1;
  bool accountMode = false;
  std::string account;
  std::string callToken = "tok-secret";
  CallSignals signals;
  std::unique_ptr<CapabilitySetManager> capabilities;
  std::vector<int32_t> grantedRoles;
  std::vector<std::pair<int, int32_t>> roleFailures;
  std::vector<int> engineErrors;
  std::vector<std::pair<std::string, bool>> willExpire;
  std::vector<std::string> appliedParameters;
  bool inCallState = true;
  std::vector<int32_t> events;
  std::vector<uint32_t> errors;
  std::vector<bool> withServer;
  std::vector<std::string> messages;
  std::vector<int> obfuscations;
  std::vector<bool> tokenExpired;
  std::vector<std::string> wanIps;

 private:
  transport::TransportFacility* facility_;
};

// The other user at an edge: a bare classic client's call whose media
// plane only records what reaches it.
class MediaRecordingPeer : public ClassicCallDouble, public QuietMediaCallPort {
 public:
  MediaRecordingPeer(transport::TransportFacility* facility, uint32_t uid, uint32_t cid)
      : ClassicCallDouble(facility), uid_(uid), cid_(cid) {}
  uint32_t localUid() const override { return uid_; }
  // The peer is its own media port, and no ownership passes with the pointer.
  VosMediaCallPort* mediaCallPort() override { return this; }

  const char* mediaLogTag() override { return "[peer]"; }
  uint32_t mediaCid() override { return cid_; }
  uint32_t mediaLocalUid() override { return uid_; }
  bool peerKnown(uint32_t) override { return true; }
  // Audio in this form is accepted but not recorded, so a wait on `audio` sees just the
  // SAudioPacket overload below.
  int onRecvAudioPacket(audio_packet_t&) override { return 0; }
  int onRecvAudioPacket(SAudioPacket& p) override {
    audio.push_back(p);
    return 0;
  }
  // Plain and sequenced stream messages go into one vector. It keeps their common arrival order,
  // but not which callback delivered them.
  void onRecvStreamMessage(DataStreamPacket& p) override { streams.push_back(p); }
  void onRecvSequencedStreamMessage(DataStreamPacket& p) override { streams.push_back(p); }
  void onRecvUnicastPacket(RelayPacketRecord& r) override { unicasts.push_back(r); }
  void onRecvBroadcastPacket(RelayPacketRecord& r) override { broadcasts.push_back(r); }

  std::vector<DataStreamPacket> streams;
  // Newer-format audio as received (frames shared with the client).
  std::vector<SAudioPacket> audio;
  std::vector<RelayPacketRecord> unicasts;
  std::vector<RelayPacketRecord> broadcasts;

 private:
  uint32_t uid_;
  uint32_t cid_;
};

// The UDP path to an edge listening on 127.0.0.1:`port`.
inline AddressTuple loopbackEdgePath(uint16_t port) {
  AddressTuple path;
  path.remote.v4.sin_family = AF_INET;
  // The port comes in host order and the socket address needs network order: 8000 (0x1F40) is
  // stored as the bytes 1F 40.
  path.remote.v4.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &path.remote.v4.sin_addr);
  path.kind = 2;
  return path;
}

// SetUp makes the call but no client. A case may adjust the call's fields and options first, then
// use startJoin, and after that waitForEvents, settle or step. The client and the call are touched
// on the main queue.
class VosClassicFixture : public ap::testing::ApLoopbackFixture {
 protected:
  void SetUp() override {
    // Has to come first: the main queue and the facility used below belong to the base fixture.
    ApLoopbackFixture::SetUp();
    onMain([&] {
      call_ = std::make_unique<ClassicCallDouble>(facility_.get());
      // The role the application last asked for matches the call's.
      setParam("rtc.client_role", "1");
    });
  }
  // Writes one option of the call's store; main queue.
  void setParam(const char* key, const char* value) {
    xpal_value_set_string(call_->store.handle(), key, 0, value);
  }
  void releaseUsers() override {
    // The client was built on references to *call_, both as its port and as its stream status
    // source, so it must be gone before the call is.
    client_.reset();
    call_.reset();
  }

  AddressTuple edgePath() const { return loopbackEdgePath(edge_.port()); }

  // A client made on the main queue that joined the fake edge with `attempts`.
  int startJoin(int attempts = 2, const std::string& ticket = "ticket-1") {
    // Returns join's immediate result, not the outcome of the login, which arrives later as
    // events. A second call replaces the client, and the new one is constructed before the old one
    // is destroyed.
    int rc = 0;
    onMain([&] {
      client_ = std::make_unique<VosClient>(*call_, *call_, 0, nullptr);
      rc = client_->join({edgePath()}, 0, ticket, attempts);
    });
    return rc;
  }
  // Waits until both sides are in step: the edge got every frame the client
  // sent, and the client every frame the edge sent.
  // Answers may cause answers: it repeats until a pass moved no frame.
  void settle() {
    // The bound keeps an endless exchange from hanging the test; after sixteen passes it simply
    // returns. Example: the client sent 3 frames and the edge 2. If receiving those makes the
    // client send a fourth, `after` is 4 against 3 and another pass runs. That pass ends the loop
    // if both counts hold still.
    for (int pass = 0; pass < 16; ++pass) {
      uint64_t sent = 0;
      onMain([&] { sent = client_ ? client_->sentForTest() : 0; });
      ASSERT_TRUE(zorva::testing::waitFor([&] { return edge_.received() >= sent; }));
      // Read after the edge has caught up, so answers it has already sent are included. One sent
      // later shows up in the comparison at the end of the pass.
      const size_t expected = edge_.sent();
      ASSERT_TRUE(waitOnMain([&] { return !client_ || client_->receivedForTest() >= expected; }));
      uint64_t after = 0;
      onMain([&] { after = client_ ? client_->sentForTest() : 0; });
      if (after == sent && edge_.sent() == expected) return;
    }
  }
  // Counts from the creation of the call, since the fixture does not clear `events`: after one
  // event, waiting for the next takes n = 2. A timeout leaves this helper but not the calling
  // test.
  void waitForEvents(size_t n) {
    ASSERT_TRUE(waitOnMain([&] { return call_->events.size() >= n; }));
  }
  // Advances the virtual clock by `ms` in 100 ms steps, settling after each.
  void step(uint64_t ms) {
    // Rounds up to whole steps: 250 runs with `done` at 0, 100 and 200 and so advances 300 ms,
    // while 0 advances nothing.
    for (uint64_t done = 0; done < ms; done += 100) {
      xpal_vclock_advance(100);
      settle();
    }
  }

  zorva::testing::ServiceLogCapture serviceLogs_;
  zorva::testing::FakeMediaEdge edge_;
  // Declared before client_, so implicit destruction also removes the client first.
  std::unique_ptr<ClassicCallDouble> call_;
  std::unique_ptr<VosClient> client_;
};

}  // namespace zorva::rtc::testing_classic

#endif  // ZP_TESTS_RTC_VOS_CLASSIC_FIXTURE_H
