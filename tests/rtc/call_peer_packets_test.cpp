#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/packer.h"
#include "call_media_doubles.h"
#include "rtc/call/call_peer_packets.h"
#include "rtc/signaling/vos_classic_messages.h"
#include "xpal/xpal_clock.h"

// Its own namespace: the fixture shares its name with the class under test.
namespace zorva::rtc::peer_packets_tests {
namespace {

using media_doubles::RecordingSink;
using media_doubles::VclockScope;

struct PeerCall {
  std::string what;
  uint32_t uid;
  uint32_t value;
  bool operator==(const PeerCall&) const = default;
};

class RecordingPeers : public PeerPacketPeers {
 public:
  void offlineFromBroadcast(uint32_t uid, int reason) override {
    calls.push_back({"offline", uid, static_cast<uint32_t>(reason)});
  }
  void onPeerActive(uint32_t uid) override { calls.push_back({"active", uid, 0}); }
  void onUserState(uint32_t uid, uint32_t flags) override {
    calls.push_back({"state", uid, flags});
  }
  int onPeerPacket(uint32_t uid, uint32_t key, ::commons::unpacker&) override {
    calls.push_back({"packet", uid, key});
    return consumeKey == key ? 1 : 0;
  }
  int filterBroadcast(const MediaPacket& packet) override {
    filtered.push_back(packet.uid);
    return dropFiltered ? 1 : 0;
  }
  std::vector<PeerCall> calls;
  std::vector<uint32_t> filtered;
  bool dropFiltered = false;
  uint32_t consumeKey = 0xFFFFFFFF;
};

class PeerHost : public CallPeerHost {
 public:
  uint32_t localUid() override { return 1000; }
  int32_t clientRole() override { return role; }
  bool audienceBroadcastPermission() override { return permission; }
  bool userAccountMode() override { return accountMode; }
  bool suaSwitch() override { return sua; }
  bool knowsAccountUid(uint32_t uid) override { return known.count(uid) != 0; }
  PeerUserStateInputs userStateInputs() override { return inputs; }
  void sendBroadcastPacket(RelayPacketRecord& r) override {
    broadcasts.push_back(r);
    broadcastTicks.push_back(xpal_tick_now());
  }
  void sendUnicastPacket(const std::string& payload) override {
    unicasts.push_back(payload);
    unicastTicks.push_back(xpal_tick_now());
  }
  void countRelayReceive() override { ++relayReceives; }
  PeerPacketPeers* peers() override { return &peerManager; }
  void deliverPeerText(uint32_t uid, const std::string& text) override {
    texts.emplace_back(uid, text);
  }
  void tacticsPeerNote(const std::string& note) override { notes.push_back(note); }
  void applyCodecHint(uint8_t hint, const char* codec) override {
    hints.emplace_back(hint, codec);
  }
  void emitPublishBroadcast(uint32_t uid, const PeerPublishStatRecord& r) override {
    publishes.emplace_back(uid, r);
  }
  int deliverRelayedAudio(audio_packet_t& p) override {
    audio.push_back(p);
    return 0;
  }
  const std::vector<std::pair<BroadcastPacketSink*, int>>& broadcastSinks() override {
    return sinks;
  }
  std::unique_ptr<CallTimer> createTimer(std::function<void()> tick, uint32_t ms) override {
    return media_doubles::vclockTimer(std::move(tick), ms);
  }
  uint64_t wallMs() override { return 555; }
  const char* logTag() override { return "[test]"; }

  int32_t role = 1;
  bool permission = false;
  bool accountMode = false;
  bool sua = true;
  std::set<uint32_t> known;
  PeerUserStateInputs inputs;
  std::vector<RelayPacketRecord> broadcasts;
  std::vector<uint64_t> broadcastTicks;
  std::vector<std::string> unicasts;
  std::vector<uint64_t> unicastTicks;
  int relayReceives = 0;
  RecordingPeers peerManager;
  std::vector<std::pair<uint32_t, std::string>> texts;
  std::vector<std::string> notes;
  std::vector<std::pair<uint8_t, std::string>> hints;
  std::vector<std::pair<uint32_t, PeerPublishStatRecord>> publishes;
  std::vector<audio_packet_t> audio;
  std::vector<std::pair<BroadcastPacketSink*, int>> sinks;
};

std::string packed(const ::commons::packet& p) {
  ::commons::packer pk;
  p.pack(pk);
  return std::string(reinterpret_cast<const char*>(pk.message()), pk.length());
}

RelayPacketRecord fromUid(uint32_t uid, const ::commons::packet& p) {
  RelayPacketRecord r;
  r.uid = uid;
  r.payload = packed(p);
  r.source = 2;
  r.receiveTs = 42;
  return r;
}

// The service and uri of a packed peer packet.
uint32_t keyOf(const std::string& payload) {
  ::commons::unpacker up(payload.data(), payload.size());
  uint16_t s = 0, u = 0;
  if (!up.readHeader(s, u)) return 0xFFFFFFFF;
  return (static_cast<uint32_t>(u) << 16) | s;
}

class CallPeerPackets : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(clock.ok); }
  VclockScope clock;
  PeerHost host;
};

TEST_F(CallPeerPackets, AudienceGraceLastsTenSeconds) {
  rtc::CallPeerPackets peers(host);
  host.role = 2;
  EXPECT_FALSE(peers.canSendPeerPackets());
  peers.onClientRoleChanged(1, 2);
  ASSERT_EQ(host.broadcasts.size(), 1u);  // the user state, still inside the grace
  EXPECT_EQ(host.broadcasts[0].forced, 1);  // sent as audience: forced
  xpal_vclock_advance(rtc::CallPeerPackets::kAudienceGraceMs - 1);
  EXPECT_TRUE(peers.canSendPeerPackets());
  peers.sendUserState();
  EXPECT_EQ(host.broadcasts.size(), 2u);
  xpal_vclock_advance(1);
  EXPECT_FALSE(peers.canSendPeerPackets());
  peers.sendUserState();
  EXPECT_EQ(host.broadcasts.size(), 2u);
  // Audience to broadcaster moves no deadline.
  peers.onClientRoleChanged(2, 1);
  EXPECT_EQ(peers.audienceGraceDeadline(), 20000);
}

TEST_F(CallPeerPackets, UserStateFlags) {
  rtc::CallPeerPackets peers(host);
  EXPECT_EQ(peers.userStateFlags(), 0x220u);
  host.inputs.audioUplinkDisabled = true;
  host.role = 2;
  peers.onClientRoleChanged(1, 2);  // an audience inside its grace
  host.broadcasts.clear();
  host.inputs.audioEnabled = true;
  host.inputs.audioPaused = true;
  host.inputs.audioRecord = true;
  EXPECT_EQ(peers.userStateFlags(), 0x2A1u);  // the audio bits need the version
  host.inputs.sdkBroadcastVersion = 1;
  EXPECT_EQ(peers.userStateFlags(), 0xA0004EA1u);
  host.inputs.networkType = 6;
  peers.sendUserState();
  ASSERT_EQ(host.broadcasts.size(), 1u);
  const auto& r = host.broadcasts[0];
  EXPECT_EQ(r.forced, 1);
  EXPECT_EQ(r.second, 1);
  EXPECT_EQ(r.third, 0);
  EXPECT_EQ(r.allowedForAudience, 0);
  EXPECT_EQ(r.uid, 1000u);
  ::commons::unpacker up(r.payload.data(), r.payload.size());
  up.rewind();
  PeerUserState state;
  state.unmarshall(up);
  ASSERT_TRUE(up.ok());
  EXPECT_EQ(state.key(), kPeerKeyUserState);
  EXPECT_EQ(state.flags, 0xA0004EA1u);
  EXPECT_EQ(state.networkType, 6);
}

TEST_F(CallPeerPackets, TwoMuteTogglesLeaveOneRepeater) {
  rtc::CallPeerPackets peers(host);
  peers.onLocalAudioMuted(true);
  xpal_vclock_advance(1000);
  peers.onLocalAudioMuted(false);
  const uint64_t start = xpal_tick_now();
  ASSERT_EQ(host.unicasts.size(), 2u);
  xpal_vclock_advance(10000);
  std::vector<uint64_t> resumedAt;
  for (size_t i = 0; i < host.unicasts.size(); ++i) {
    if (keyOf(host.unicasts[i]) == kPeerKeyAudioResumed) resumedAt.push_back(host.unicastTicks[i] - start);
  }
  EXPECT_EQ(resumedAt, (std::vector<uint64_t>{0, 2000, 4000}));
  // The stopped notice went once only: its repeater was replaced.
  int stopped = 0;
  for (const auto& u : host.unicasts) stopped += keyOf(u) == kPeerKeyAudioStopped;
  EXPECT_EQ(stopped, 1);
  EXPECT_FALSE(peers.hasMuteRepeaterForTest());
  EXPECT_EQ(host.broadcasts.size(), 2u);  // a user state per toggle
}

TEST_F(CallPeerPackets, MutedAudienceSendsNothing) {
  host.role = 2;
  rtc::CallPeerPackets peers(host);
  peers.onLocalAudioMuted(true);
  EXPECT_TRUE(host.unicasts.empty());
  EXPECT_TRUE(host.broadcasts.empty());
}

TEST_F(CallPeerPackets, BroadcastSeqWraps) {
  rtc::CallPeerPackets peers(host);
  peers.setBroadcastSeqForTest(65535);
  PeerEmptyPacket p(1);
  peers.broadcastPacket(p, 0, 0, 0, 0);
  peers.broadcastPacket(p, 0, 0, 0, 0);
  ASSERT_EQ(host.broadcasts.size(), 2u);
  EXPECT_EQ(host.broadcasts[0].seq, 65535u);
  EXPECT_EQ(host.broadcasts[1].seq, 0u);
  EXPECT_EQ(host.broadcasts[0].sentTime, 10000u);
}

TEST_F(CallPeerPackets, TextsByBroadcastThenByUnicastOnceOneCameThatWay) {
  rtc::CallPeerPackets peers(host);
  peers.sendMessage("hi");
  ASSERT_EQ(host.broadcasts.size(), 1u);
  PeerText text;
  text.text = "yo";
  auto r = fromUid(7, text);
  peers.onRecvUnicastPacket(r, false);
  EXPECT_TRUE(peers.sendMessagesByUnicast());
  peers.sendMessage("again");
  EXPECT_EQ(host.broadcasts.size(), 1u);
  ASSERT_EQ(host.unicasts.size(), 1u);
  EXPECT_EQ(keyOf(host.unicasts[0]), kPeerKeyText);
  EXPECT_EQ(host.texts, (std::vector<std::pair<uint32_t, std::string>>{{7, "yo"}}));
}

TEST_F(CallPeerPackets, ATextForAnotherUidIsIgnoredButCountsAsActivity) {
  rtc::CallPeerPackets peers(host);
  PeerText text;
  text.targetUid = 999;
  text.text = "not yours";
  auto r = fromUid(7, text);
  peers.onRecvBroadcastPacket(r);
  EXPECT_TRUE(host.texts.empty());
  EXPECT_EQ(host.peerManager.calls.back(), (PeerCall{"active", 7, 0}));
  text.targetUid = 1000;
  auto mine = fromUid(7, text);
  peers.onRecvBroadcastPacket(mine);
  EXPECT_EQ(host.texts.size(), 1u);
  EXPECT_TRUE(mine.messageFlag);
  EXPECT_FALSE(peers.sendMessagesByUnicast());
}

TEST_F(CallPeerPackets, AnAudienceUserStateIsConsumedBeforeTheSinks) {
  RecordingSink<RelayPacketRecord> sink(nullptr, "sink");
  host.sinks.emplace_back(&sink, 1);
  rtc::CallPeerPackets peers(host);
  PeerUserState state;
  state.flags = 0x2A0;
  auto r = fromUid(7, state);
  peers.onRecvBroadcastPacket(r);
  EXPECT_TRUE(sink.seen.empty());
  EXPECT_TRUE(r.preHandled);
  EXPECT_EQ(host.peerManager.calls,
            (std::vector<PeerCall>{{"state", 7, 0x2A0}, {"offline", 7, 2}}));
  // A broadcaster's state reaches the sinks, then the default handler.
  host.peerManager.calls.clear();
  state.flags = 0x220;
  auto b = fromUid(8, state);
  peers.onRecvBroadcastPacket(b);
  EXPECT_EQ(sink.seen.size(), 1u);
  EXPECT_EQ(host.peerManager.calls,
            (std::vector<PeerCall>{{"packet", 8, kPeerKeyUserState},
                                   {"state", 8, 0x220},
                                   {"active", 8, 0}}));
}

TEST_F(CallPeerPackets, LeaveGoesOfflineAndLeaveNoticesTakeBothPaths) {
  rtc::CallPeerPackets peers(host);
  PeerEmptyPacket leave(kPeerKeyLeave);
  auto r = fromUid(7, leave);
  peers.onRecvBroadcastPacket(r);
  EXPECT_EQ(host.peerManager.calls, (std::vector<PeerCall>{{"offline", 7, 0}}));
  peers.sendLeaveNotices();
  ASSERT_EQ(host.broadcasts.size(), 1u);
  EXPECT_EQ(host.broadcasts[0].forced, 1);
  EXPECT_EQ(host.broadcasts[0].third, 1);
  ASSERT_EQ(host.unicasts.size(), 1u);
  EXPECT_EQ(keyOf(host.unicasts[0]), kPeerKeyLeave);
}

// The sender's duplicate filter sees a broadcast only after the call marked
// it: what the call consumed never reaches it, texts and tactics notes pass
// by it, and everything else is dropped when it says so.
TEST_F(CallPeerPackets, DuplicateFilterRunsAfterTheRecordIsMarked) {
  PeerEmptyPacket leave(kPeerKeyLeave);
  PeerUserState audience;
  audience.flags = 0x2A0;
  PeerUserState broadcaster;
  broadcaster.flags = 0x220;
  PeerText oldText(kPeerKeyTextOld);
  oldText.text = "old";
  PeerText text;
  text.text = "new";
  PeerEmptyPacket tactics(kPeerKeyTacticsNote);
  struct Case {
    const char* name;
    const ::commons::packet* packet;
    bool filtered;
  };
  const Case cases[] = {
      {"leave", &leave, false},
      {"audience state", &audience, false},
      {"broadcaster state", &broadcaster, true},
      {"old text", &oldText, false},
      {"text", &text, false},
      {"tactics note", &tactics, false},
  };
  for (const Case& c : cases) {
    for (bool drop : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (drop ? " dropped" : " passed"));
      PeerHost fresh;
      RecordingSink<RelayPacketRecord> sink(nullptr, "sink");
      fresh.sinks.emplace_back(&sink, 1);
      fresh.peerManager.dropFiltered = drop;
      rtc::CallPeerPackets peers(fresh);
      auto r = fromUid(7, *c.packet);
      peers.onRecvBroadcastPacket(r);
      EXPECT_EQ(fresh.peerManager.filtered.size(), c.filtered ? 1u : 0u);
      // A record the filter drops reaches neither the sinks nor the
      // default handler; one it never saw goes on as before.
      const bool consumed = c.packet == &leave || c.packet == &audience;
      const bool reachesSinks = !consumed && !(c.filtered && drop);
      EXPECT_EQ(sink.seen.size(), reachesSinks ? 1u : 0u);
    }
  }
}

TEST_F(CallPeerPackets, AccountModeAcceptance) {
  host.accountMode = true;
  host.sua = false;
  rtc::CallPeerPackets peers(host);
  PeerText old(kPeerKeyTextOld);
  old.text = "old";
  auto a = fromUid(7, old);
  peers.onRecvBroadcastPacket(a);
  EXPECT_EQ(host.texts.size(), 1u);
  PeerText current;
  current.text = "new";
  auto b = fromUid(7, current);
  peers.onRecvBroadcastPacket(b);
  PeerUserState state;
  auto c = fromUid(7, state);
  peers.onRecvBroadcastPacket(c);
  EXPECT_EQ(host.texts.size(), 1u);
  EXPECT_EQ(host.peerManager.calls.size(), 2u);  // only the old text's
  host.known.insert(7);
  peers.onRecvBroadcastPacket(b);
  EXPECT_EQ(host.texts.size(), 2u);
  EXPECT_EQ(host.relayReceives, 4);
}

TEST_F(CallPeerPackets, PublishStatisticsOfAnotherVersionAreDropped) {
  rtc::CallPeerPackets peers(host);
  PeerPublishStat stat;
  stat.values = {{0, 10}, {1, 11}, {2, 12}, {6, 16}, {9, 99}};
  stat.version = 999;
  auto bad = fromUid(7, stat);
  peers.onRecvBroadcastPacket(bad);
  EXPECT_TRUE(host.publishes.empty());
  EXPECT_TRUE(host.peerManager.calls.back().what == "packet");
  stat.version = 1000;
  auto good = fromUid(7, stat);
  peers.onRecvBroadcastPacket(good);
  ASSERT_EQ(host.publishes.size(), 1u);
  const PeerPublishStatRecord& r = host.publishes[0].second;
  const uint32_t expected[7] = {10, 12, 0, 11, 0, 0, 16};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(r.values[i], expected[i]) << i;
  EXPECT_EQ(r.wallMs, 555u);
  // Sending: only while peer packets may go, with all flags clear.
  peers.onLocalPublishStat(stat);
  ASSERT_EQ(host.broadcasts.size(), 1u);
  EXPECT_EQ(host.broadcasts[0].forced, 0);
  host.role = 2;
  peers.onLocalPublishStat(stat);
  EXPECT_EQ(host.broadcasts.size(), 1u);
}

TEST_F(CallPeerPackets, CodecHints) {
  rtc::CallPeerPackets peers(host);
  for (const char* h : {"x", "U", "T", "z", ""}) {
    PeerCodecHint hint;
    hint.hint.assign(h, h + std::string(h).size());
    auto r = fromUid(7, hint);
    peers.onRecvBroadcastPacket(r);
  }
  EXPECT_EQ(host.hints, (std::vector<std::pair<uint8_t, std::string>>{
                            {'x', "OPUS"}, {'U', "VIXO"}, {'T', "HELP"}}));
}

TEST_F(CallPeerPackets, TacticsNotes) {
  rtc::CallPeerPackets peers(host);
  EXPECT_EQ(peers.sendTacticsNote("n1"), 0);
  ASSERT_EQ(host.broadcasts.size(), 1u);
  EXPECT_EQ(host.broadcasts[0].allowedForAudience, 1);
  host.role = 2;
  EXPECT_EQ(peers.sendTacticsNote("n2"), -5);
  host.permission = true;
  EXPECT_EQ(peers.sendTacticsNote("n3"), 0);
  PeerTacticsNote note;
  note.note = "remote";
  auto r = fromUid(7, note);
  peers.onRecvBroadcastPacket(r);
  EXPECT_TRUE(r.tacticsFlag);
  EXPECT_EQ(host.notes, std::vector<std::string>{"remote"});
}

TEST_F(CallPeerPackets, RelayedOlderAudioGetsKindBit3) {
  rtc::CallPeerPackets peers(host);
  protocol::VosAudioPacket audio;
  audio.uid = 7;
  audio.seq = 33;
  audio.payload = "opus";
  auto r = fromUid(7, audio);
  peers.onRecvUnicastPacket(r, false);
  ASSERT_EQ(host.audio.size(), 1u);
  EXPECT_EQ(host.audio[0].source, 2 | 8);
  EXPECT_EQ(host.audio[0].seq, 33u);
  EXPECT_EQ(host.audio[0].receiveTs, 42u);
  EXPECT_EQ(host.audio[0].payload, "opus");
}

TEST_F(CallPeerPackets, ThePeerManagerMayConsumeFirst) {
  host.peerManager.consumeKey = kPeerKeyText;
  rtc::CallPeerPackets peers(host);
  PeerText text;
  text.text = "eaten";
  auto r = fromUid(7, text);
  peers.onRecvBroadcastPacket(r);
  EXPECT_TRUE(host.texts.empty());
  EXPECT_EQ(host.peerManager.calls.size(), 1u);
}

TEST_F(CallPeerPackets, BadInputIsDropped) {
  rtc::CallPeerPackets peers(host);
  const std::vector<std::string> inputs = {
      "",
      std::string("\x03\x00", 2),
      std::string("\x06\x00\x65\x00\x00", 5),  // header shorter than its length
      // A text whose string length lies past the body.
      [] {
        PeerText t;
        t.text = "abcdef";
        std::string s = packed(t);
        return s.substr(0, s.size() - 3);
      }(),
      // Publish statistics announcing more pairs than the body holds.
      [] {
        ::commons::packer pk;
        pk.pushUint16(13);
        pk.pushUint16(0);
        pk.pushUint32(1000);
        pk.pushUint32(100000);
        pk.pushUint8(1);
        pk.pack();
        return std::string(reinterpret_cast<const char*>(pk.message()), pk.length());
      }(),
      // An unknown key.
      [] {
        PeerEmptyPacket p(77);
        return packed(p);
      }(),
  };
  for (const auto& payload : inputs) {
    RelayPacketRecord r;
    r.uid = 7;
    r.payload = payload;
    peers.onRecvBroadcastPacket(r);
    RelayPacketRecord u = r;
    peers.onRecvUnicastPacket(u, false);
  }
  EXPECT_TRUE(host.texts.empty());
  EXPECT_TRUE(host.publishes.empty());
  for (const auto& c : host.peerManager.calls) EXPECT_NE(c.what, "active") << c.value;
}

}  // namespace
}  // namespace zorva::rtc::peer_packets_tests
