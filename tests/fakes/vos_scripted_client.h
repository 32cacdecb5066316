// A scripted edge client: join results come from a queue, events are
// emitted on the call's bank on demand, sends are recorded in call order,
// and the destructor reports itself so that tests can see when (and
// whether) the owner destroyed it.
#ifndef ZP_TESTS_FAKES_VOS_SCRIPTED_CLIENT_H
#define ZP_TESTS_FAKES_VOS_SCRIPTED_CLIENT_H

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "rtc/call/call_signals.h"
#include "rtc/signaling/vos_audio_packet.h"
#include "rtc/signaling/vos_client_interface.h"

namespace zorva::rtc::vos_script {

// Stands in for an edge connection without any network: tests set public fields to steer what the
// getters and joins answer, and read other public fields to see what the owner did. Both join
// overloads draw on one result queue, while sends go through a shared helper that writes to an
// optional journal and reports success. State changes only where a test or a recording method
// writes it, so a successful join does not make the client report itself joined. Journal and bank
// are borrowed pointers that must stay valid as long as the client may use them.
class ScriptedVosClient : public VosClientInterface {
 public:
  explicit ScriptedVosClient(int index, std::vector<std::string>* journal = nullptr,
                             CallSignals* bank = nullptr)
      : index_(index), journal_(journal), bank_(bank) {}
  ~ScriptedVosClient() override {
    // Runs in the destructor body, while the members are still alive; the index lets one callback
    // serve several clients.
    if (onDestroyed) onDestroyed(index_);
  }

  // Script.
  std::deque<int> joinResults;  // front first; empty: 0
  // No method here sets this; a test that wants a joined client must set it itself, whatever the
  // join returned.
  bool joined = false;
  bool mediaEnabled = true;
  uint16_t rtt = 0;
  uint64_t lastReceiveTick = 0;
  int nativeHandle = -1;
  std::shared_ptr<base::ILeaveMessageSender> transport;
  std::function<void(int)> onDestroyed;
  std::function<void()> onJoinCalled;  // may emit events (and so release this)

  // Emits a `VosEventData` of this client on the bank (the client may be
  // released inside).
  void emit(int32_t code, uint32_t error = 0) {
    if (bank_ == nullptr) return;
    VosEventData event;
    event.code = code;
    event.errorCode = error;
    event.channelIndex = index_;
    // Stays the last statement: a handler may destroy this client, so no member may be touched
    // afterwards. The event is a local and does not depend on the client's lifetime.
    bank_->vosEvent(event);
  }

  // Record.
  std::vector<std::vector<AddressTuple>> joins;
  std::vector<std::string> tickets;
  int rejoins = 0;
  int joinTimeouts = 0;
  int shutdowns = 0;
  int quits = 0;
  std::vector<int> quitReasons;
  std::vector<uint16_t> obfuscations;
  ip::sockaddr_t server{};
  // Gates both address getters, which answer null until a join has brought at least one path.
  bool hasServer = false;

  bool isLocalMediaEnabled() override { return mediaEnabled; }
  bool isJoined() override { return joined; }
  int getChannelIndex() override { return index_; }
  uint16_t getRtt() override { return rtt; }
  void renewToken(const std::string& token) override { note("renewToken " + token); }
  // Set by sendAudioPacket: the packet's state byte as this client saw it.
  int lastAudioState = -1;
  uint64_t getLastReceiveTick() override { return lastReceiveTick; }
  const ip::sockaddr_t* getServerAddress() override { return hasServer ? &server : nullptr; }
  const ip::sockaddr_t* getDestAddress() override { return hasServer ? &server : nullptr; }
  const VosLinkQuality* getQualityRecord() override { return nullptr; }
  int join(const std::vector<AddressTuple>& paths, uint16_t obfuscation,
           const std::string& ticket, int) override {
    joins.push_back(paths);
    obfuscations.push_back(obfuscation);
    tickets.push_back(ticket);
    if (!paths.empty()) {
      // Only the first path counts as the server; a join with no paths keeps the address of an
      // earlier one.
      server = paths.front().remote;
      hasServer = true;
    }
    return nextResult();
  }
  int join() override {
    ++rejoins;
    return nextResult();
  }
  // Only counted: neither the joined flag nor the journal changes, and no event is emitted.
  void shutdown() override { ++shutdowns; }
  void quit() override { ++quits; }
  void quitWithReason(int reason) override { quitReasons.push_back(reason); }
  int sendAudioPacket(SAudioPacket& packet) override {
    // The initial -1 lies outside a byte's range, so it means that no audio packet was sent yet.
    lastAudioState = packet.state;
    return note("audio");
  }
  int sendAudioRexferReq(uint32_t, uint32_t, uint32_t, const uint16_t*) override {
    return note("rexfer");
  }
  int sendStreamMessage(DataStreamPacket&) override { return note("stream"); }
  int sendMediaPacket(const std::string&) override { return note("media"); }
  int sendDataStreamState(VosDataStreamState&) override { return note("state"); }
  int sendBroadcastPacket(const ::commons::packet&) override { return note("broadcast"); }
  int sendUnicastPacket(const ::commons::packet&) override { return note("unicast"); }
  int sendRelayPacket(const ::commons::packet&) override { return note("relay"); }
  int sendControlRelayPacket(const ::commons::packet&) override { return note("controlRelay"); }
  int sendPublishPacket(const ::commons::packet&) override { return note("publish"); }
  int sendPeerMessage(const VosPeerMessageRequest&) override { return note("peer"); }
  int changeClientRole() override { return note("role"); }
  int sendControlPacket(const std::string&) override { return note("control"); }
  void refreshTicket(const std::string& ticket) override { note("refreshTicket " + ticket); }
  void onJoinTimeout() override {
    ++joinTimeouts;
    note("joinTimeout");
  }
  int setAudioFrameParams(uint8_t, uint8_t) override { return note("setFrame"); }
  int getAudioFrameParams(uint8_t&, uint8_t&) override { return note("getFrame"); }
  int publishDataStream(const VosStreamParams&) override { return note("publishStream"); }
  int unpublishDataStream(const VosStreamParams&) override { return note("unpublishStream"); }
  int sendDataStream(const VosStreamParams&) override { return note("sendStream"); }
  void setTargetBitrate(const VosTargetBitrates&) override { note("bitrate"); }
  int getNativeHandle() override { return nativeHandle; }
  std::shared_ptr<base::ILeaveMessageSender> getTransport() override { return transport; }
  void sendUsePyxReq(uint32_t) override { note("usePyx"); }

 private:
  int nextResult() {
    // Runs before the queue is looked at, so a result pushed by the hook can already answer this
    // join. With -1 and 0 queued, three joins return -1, 0 and then the default 0.
    if (onJoinCalled) onJoinCalled();
    if (joinResults.empty()) return 0;
    int r = joinResults.front();
    joinResults.pop_front();
    return r;
  }
  // Returns 0 even without a journal, so that senders can forward it as success. Client 2 sending
  // audio adds "ch2 audio"; the prefix tells clients apart when they share a journal.
  int note(const std::string& what) {
    if (journal_ != nullptr) journal_->push_back("ch" + std::to_string(index_) + " " + what);
    return 0;
  }

  int index_;
  std::vector<std::string>* journal_;
  CallSignals* bank_;
};

}  // namespace zorva::rtc::vos_script

#endif  // ZP_TESTS_FAKES_VOS_SCRIPTED_CLIENT_H
