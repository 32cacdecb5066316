/*
 * Drives a VosMediaPlane between two recording doubles under a virtual clock. What the plane sends
 * is packed and kept by RecordingLink, from which a test decodes it again; what arrives is packed
 * by deliver(), dispatched through the plane's uri table and collected in the vectors of
 * MediaCall. Tests of incoming messages call registerUris first, since the table has no handlers
 * before that. onJoinSuccess starts the periodic work, and time moves when a test advances the
 * clock, so rates and timer counts are repeatable.
 */
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/leave_resender.h"
#include "base/packer.h"
#include "call_media_doubles.h"
#include "rtc/signaling/seq_packet_cache.h"
#include "rtc/signaling/vos_classic_messages.h"
#include "rtc/signaling/vos_media_plane.h"
#include "xpal/xpal_clock.h"

namespace zorva::rtc {
namespace {

using media_doubles::makeFrame;
using media_doubles::ManualAssembler;
using media_doubles::VclockScope;

// Keeps the packed bytes rather than the message object, so that a test checks the wire content
// and can measure its real length.
struct SentMessage {
  uint16_t uri;
  std::string bytes;  // packed, prefix included
};

// Stands in for the connection. ready is what the plane asks about before most sends, while
// connected and result decide what a send that gets through returns.
class RecordingLink : public VosMediaLink {
 public:
  bool linkReady() override { return ready; }
  int sendRaw(const ::commons::packet& m) override {
    // Returns before recording, so sent holds just the messages that reached a connection.
    if (!connected) return -3;
    ::commons::packer pk;
    m.pack(pk);
    // Recorded before the configured result is returned, so a send made to fail with result still
    // leaves its bytes here.
    sent.push_back({m.uri(), std::string(reinterpret_cast<const char*>(pk.message()), pk.length())});
    return result;
  }
  uint64_t lastReceiveTick() override { return receiveTick; }
  int channelIndex() override { return 4; }
  // A fixed size makes received traffic easy to add up: two relayed packets count 246.
  uint16_t currentPacketSize() override { return 123; }

  template <typename T>
  T decode(size_t i) {
    // An index past the last message makes at() throw, and a body too short for T fails the check
    // below, so a wrong message is not read as zeros without notice.
    T out;
    ::commons::unpacker up(sent.at(i).bytes.data(), sent.at(i).bytes.size());
    up.rewind();
    out.unmarshall(up);
    EXPECT_TRUE(up.ok());
    return out;
  }

  bool ready = true;
  bool connected = true;
  int result = 0;
  uint64_t receiveTick = 0;
  std::vector<SentMessage> sent;
};

// Replaces the resend unit and records what the plane feeds it: timer ticks, the sequences
// requested and the reported rates.
class RecordingHarq : public HarqUplink {
 public:
  int32_t onTimer() override {
    ++timers;
    return 0;
  }
  void onRexferRequest(const protocol::VosAudioRexferReq& r) override { requests.push_back(r.seqs); }
  void updateRate(int32_t bitrate, uint8_t flag) override { factors.emplace_back(bitrate, flag); }
  int timers = 0;
  std::vector<std::set<uint16_t>> requests;
  std::vector<std::pair<int64_t, uint8_t>> factors;
};

// The call as the plane sees it. Inputs such as the role, the audio gate and the known peers are
// plain fields; received packets are copied into one vector per callback, so a test sees which
// path a message took.
class MediaCall : public VosMediaCallPort {
 public:
  const char* mediaLogTag() override { return "[t]"; }
  uint32_t mediaCid() override { return 55; }
  uint32_t mediaLocalUid() override { return 1000; }
  int32_t mediaClientRole() override { return role; }
  bool audienceBroadcastPermission() override { return permission; }
  VosAudioGate audioGate() override { return gate; }
  bool peerKnown(uint32_t uid) override { return known.count(uid) != 0; }
  // Null until a test supplies a cache, which doubles as the case of a call without one.
  StreamSeqPacketCache* sentPacketTable() override { return table; }
  PacketAssembler* packetAssembler() override { return assembler; }
  int onRecvAudioPacket(audio_packet_t& p) override {
    oldAudio.push_back(p);
    return 0;
  }
  int onRecvAudioPacket(SAudioPacket& p) override {
    newAudio.push_back(p);
    return 0;
  }
  void onRecvStreamMessage(DataStreamPacket& p) override { streams.push_back(p); }
  void onRecvSequencedStreamMessage(DataStreamPacket& p) override { sequenced.push_back(p); }
  void onRecvUnicastPacket(RelayPacketRecord& r) override { unicasts.push_back(r); }
  void onRecvBroadcastPacket(RelayPacketRecord& r) override { broadcasts.push_back(r); }
  void onRecvPeerMessage(uint32_t uid, uint8_t type, const std::string& b) override {
    peerMessages.push_back({uid, type, b});
  }
  void addRelaySendBytes(uint64_t b) override { relaySent += b; }
  void addRelayReceiveBytes(uint64_t b) override { relayReceived += b; }
  void onAudioPacketSent(const SAudioPacket&) override { ++audioSent; }
  void onAudioReceived(uint32_t uid, uint16_t, uint16_t) override { audioDown.push_back(uid); }
  void emitResendRate(int kbps) override { rates.push_back(kbps); }
  std::unique_ptr<HarqUplink> createHarqUplink(VosResendSender& s) override {
    // The sender is kept even when no unit is created. It is the plane's object, so it must not be
    // used after the plane is gone.
    sender = &s;
    // With the default of false the plane runs without a resend unit and answers resend requests
    // from the assembler.
    if (!makeHarq) return nullptr;
    auto h = std::make_unique<RecordingHarq>();
    // The raw pointer has to be taken before h is handed over. The plane owns the unit from then
    // on, and harq is valid as long as the plane keeps it.
    harq = h.get();
    return h;
  }
  std::unique_ptr<CallTimer> createMediaTimer(std::function<void()> tick, uint32_t ms) override {
    // Runs on the virtual clock, so ticks happen inside xpal_vclock_advance and a test needs no
    // sleeping.
    return media_doubles::vclockTimer(std::move(tick), ms);
  }

  struct PeerMsg {
    uint32_t uid;
    uint8_t type;
    std::string bytes;
  };
  int32_t role = 1;
  bool permission = false;
  VosAudioGate gate;
  std::set<uint32_t> known;
  StreamSeqPacketCache* table = nullptr;
  PacketAssembler* assembler = nullptr;
  std::vector<audio_packet_t> oldAudio;
  std::vector<SAudioPacket> newAudio;
  std::vector<DataStreamPacket> streams;
  std::vector<DataStreamPacket> sequenced;
  std::vector<RelayPacketRecord> unicasts;
  std::vector<RelayPacketRecord> broadcasts;
  std::vector<PeerMsg> peerMessages;
  uint64_t relaySent = 0;
  uint64_t relayReceived = 0;
  int audioSent = 0;
  std::vector<uint32_t> audioDown;
  std::vector<int> rates;
  bool makeHarq = false;
  RecordingHarq* harq = nullptr;
  VosResendSender* sender = nullptr;
};

// Resends the packets it was given for the sequences asked.
class ResendAssembler : public ManualAssembler {
 public:
  // A std::set is walked in ascending order, so the answers come out sorted by sequence: {4, 5}
  // gives 4 and then 5.
  bool assembleResend(const std::set<uint16_t>& seqs, std::vector<SAudioPacket>& out) override {
    asked.push_back(seqs);
    for (uint16_t s : seqs) {
      SAudioPacket p;
      // The codec field carries the sequence, so a test can tell from a decoded answer which
      // request it belongs to.
      p.codec = s;
      p.frames.push_back(makeFrame(s, "f"));
      out.push_back(p);
    }
    // An empty request reports false, as nothing was assembled.
    return !out.empty();
  }
  std::vector<std::set<uint16_t>> asked;
};

class VosClientMedia : public ::testing::Test {
 protected:
  // Without a working virtual clock the timers and timestamps below would mean nothing, so the
  // test ends here.
  void SetUp() override { ASSERT_TRUE(clock.ok); }

  // Dispatches a message through the plane's uri table as the client would.
  template <typename T>
  bool deliver(const T& message) {
    ::commons::packer pk;
    message.pack(pk);
    ::commons::unpacker up(pk.message(), pk.length());
    up.rewind();
    // True means that the table handled the uri, not that the call received the message: a packet
    // dropped by the stream filter returns true as well.
    return table.dispatch(nullptr, up, message.uri(), false);
  }

  // Declared first, so virtual time is in place before the plane is built and is removed after the
  // plane is destroyed.
  VclockScope clock;
  RecordingLink link;
  MediaCall call;
  // Built from link and call, so it must follow them in the class. Destruction runs in reverse and
  // takes the plane down while both still exist.
  VosMediaPlane plane{link, call};
  ::commons::UriHandlerTable table;
};

// The top bit of the stream word, the sign of a 16-bit number, picks the uri: 0x8001 goes out as
// 119 and 0x0001 as 135.
TEST_F(VosClientMedia, StreamWordSignPicksTheUri) {
  DataStreamPacket p;
  p.streamWord = 0x8001;
  p.seq = 9;
  // Wider than the 32-bit field on the wire. The decoded ts is 5, the low half of 0x100000005.
  p.sentTime = 0x100000005ull;
  p.payload = "ordered";
  EXPECT_EQ(plane.sendStreamMessage(p), 0);
  EXPECT_EQ(p.payload, "ordered");  // the record keeps its payload
  p.streamWord = 0x0001;
  p.payload = "plain";
  plane.sendStreamMessage(p);
  ASSERT_EQ(link.sent.size(), 2u);
  EXPECT_EQ(link.sent[0].uri, 119);
  EXPECT_EQ(link.sent[1].uri, 135);
  auto m = link.decode<protocol::VosStreamMessageOrdered>(0);
  EXPECT_EQ(m.cid, 55u);
  EXPECT_EQ(m.uid, 1000u);
  EXPECT_EQ(m.seq, 9u);
  EXPECT_EQ(m.ts, 5u);
  EXPECT_EQ(m.payload, "ordered");
}

// With the link not ready these sends return -3 and nothing reaches sendRaw. Data stream resends
// are an exception, shown in a later test.
TEST_F(VosClientMedia, SendsNeedAReadyLink) {
  link.ready = false;
  SAudioPacket audio;
  DataStreamPacket stream;
  RelayPacketRecord relay;
  VosDataStreamState state;
  const uint16_t seqs[1] = {1};
  EXPECT_EQ(plane.sendAudioPacket(audio), -3);
  EXPECT_EQ(plane.sendAudioRexferReq(1, 2, 1, seqs), -3);
  EXPECT_EQ(plane.sendStreamMessage(stream), -3);
  EXPECT_EQ(plane.sendDataStreamState(state), -3);
  EXPECT_EQ(plane.sendBroadcastPacket(relay), -3);
  EXPECT_EQ(plane.sendUnicastPacket(relay), -3);
  EXPECT_EQ(plane.sendPublishPacket("x"), -3);
  EXPECT_EQ(plane.sendPeerMessage(1, 2, "x"), -3);
  EXPECT_TRUE(link.sent.empty());
}

TEST_F(VosClientMedia, StreamWordFilterOfTheDefaultStream) {
  plane.registerUris(table);
  struct Case {
    uint16_t word;
    bool delivered;
  };
  // In this table the delivered words are odd or have a bit of 0x3000 set. 0x0006 and 0x0806 have
  // neither and are dropped, while 0x1006 passes through 0x1000 and 0x0801 through its lowest bit.
  const Case cases[] = {{0x0006, false}, {0x1006, true}, {0x0005, true}, {0x2000, true},
                        {0x0000, false}, {0x0801, true}, {0x4005, true},
                        {0x0806, false}, {0x3006, true}};
  for (const Case& c : cases) {
    protocol::VosStreamMessage m;
    m.uid = 7;
    m.streamWord = c.word;
    m.payload = "p";
    // Compares growth instead of the total, because the vector is not cleared between cases.
    const size_t before = call.streams.size();
    ASSERT_TRUE(deliver(m));
    EXPECT_EQ(call.streams.size() - before, c.delivered ? 1u : 0u) << std::hex << c.word;
  }
  // The ordered stream takes every word.
  protocol::VosStreamMessageOrdered o;
  // The same word that the default stream drops above. The ordered uri delivers it, so the filter
  // belongs to one uri and not to the word.
  o.streamWord = 0x0006;
  o.uid = 7;
  deliver(o);
  ASSERT_FALSE(call.streams.empty());
  EXPECT_EQ(call.streams.back().streamWord, 0x0006);
  EXPECT_EQ(call.streams.back().channelIndex, 4u);
  // Source 2 marks a packet that came directly; the resend tests expect 3.
  EXPECT_EQ(call.streams.back().source, 2);
}

TEST_F(VosClientMedia, AResendResponseWithABadSecondEntryDeliversTheFirst) {
  plane.registerUris(table);
  // Resent audio is accepted from known peers, so uid 7 has to be registered or even the good
  // first entry would be refused.
  call.known = {7};
  auto entryOf = [](uint32_t uid, uint16_t seq) {
    protocol::VosAudioPacket a;
    a.uid = uid;
    a.seq = seq;
    a.payload = "pcm";
    ::commons::packer pk;
    a.pack(pk);
    protocol::VosAudioResendEntry e;
    e.reqMs = 321;
    // An entry contains a whole packed message with its own length prefix, which is what makes the
    // truncated entry below detectable.
    e.packet.assign(reinterpret_cast<const char*>(pk.message()), pk.length());
    return e;
  };
  protocol::VosAudioRexferRes3 res;
  res.entries.push_back(entryOf(7, 1));
  // A whole packet cut short: its length prefix promises more.
  protocol::VosAudioResendEntry bad = entryOf(7, 2);
  // Cuts off 3 bytes, the size of the payload "pcm", without touching the prefix, which still
  // states the full length.
  bad.packet.resize(bad.packet.size() - 3);
  res.entries.push_back(bad);
  // A valid entry after the bad one. Since a single packet arrives, the walk ends at the first bad
  // entry and does not skip over it.
  res.entries.push_back(entryOf(7, 3));
  ASSERT_TRUE(deliver(res));
  ASSERT_EQ(call.oldAudio.size(), 1u);
  EXPECT_EQ(call.oldAudio[0].seq, 1u);
  EXPECT_EQ(call.oldAudio[0].source, 3);
  EXPECT_EQ(call.oldAudio[0].reqMs, 321u);
  // An unknown sender ends the walk too.
  protocol::VosAudioRexferRes3 res2;
  // The unknown uid 8 comes first, so the good entry of uid 7 behind it is lost too and the count
  // stays at 1.
  res2.entries = {entryOf(8, 1), entryOf(7, 2)};
  deliver(res2);
  EXPECT_EQ(call.oldAudio.size(), 1u);
}

// Direct audio from uid 9 is delivered although the call does not know that peer. The resend form
// of the same audio needs a known sender.
TEST_F(VosClientMedia, OlderAudioAndItsResendForm) {
  plane.registerUris(table);
  link.receiveTick = 777;
  protocol::VosAudioPacket a;
  a.uid = 9;
  a.seq = 5;
  a.payload = "x";
  deliver(a);
  ASSERT_EQ(call.oldAudio.size(), 1u);
  EXPECT_EQ(call.oldAudio[0].source, 2);
  EXPECT_EQ(call.oldAudio[0].type, 1);
  // The receive time is the link's last receive tick, not the time of the virtual clock.
  EXPECT_EQ(call.oldAudio[0].receiveTs, 777u);
  protocol::VosAudioRexferPacket r;
  r.uid = 9;
  deliver(r);
  EXPECT_EQ(call.oldAudio.size(), 1u);  // unknown sender
  call.known = {9};
  deliver(r);
  EXPECT_EQ(call.oldAudio.size(), 2u);
}

TEST_F(VosClientMedia, NewerAudioIsExtractedPerFrame) {
  plane.registerUris(table);
  // No frames, a few, and many: the packet reaches the call in each case with as many frames as
  // were sent.
  for (size_t frames : {size_t{0}, size_t{3}, size_t{200}}) {
    protocol::VosAudio3Packet p;
    p.uid = 9;
    p.codec = 17;
    for (size_t i = 0; i < frames; ++i) {
      protocol::VosAudio3Frame f;
      f.seq = static_cast<uint16_t>(i);
      f.payload = "abcd";
      f.size = 11;
      p.frames.push_back(f);
    }
    // 0xfff3 is -13 when read as a signed 16-bit number. The frame must still arrive, with an
    // empty payload, and must not disturb its neighbours.
    if (frames == 3) p.frames[1].size = 0xfff3;
    call.newAudio.clear();
    ASSERT_TRUE(deliver(p));
    ASSERT_EQ(call.newAudio.size(), 1u);
    const SAudioPacket& got = call.newAudio[0];
    EXPECT_EQ(got.frames.size(), frames);
    EXPECT_EQ(got.codec, 17);
    EXPECT_EQ(got.source, 2);
    if (frames == 3) {
      EXPECT_EQ(got.frames[0]->uid, 9u);
      EXPECT_TRUE(got.frames[1]->payload.empty());
      // The sum is 98: 51 for the packet, 13 for each of three frames, and the payloads of 4, 0
      // and 4 bytes that were kept.
      EXPECT_EQ(got.packedSize, 51 + 4 + 13 + 0 + 13 + 4 + 13);
    }
  }
  protocol::VosAudio3RexferPacket resent;
  // Has no frames, yet it is delivered once the sender is known, so what held it back before was
  // the peer check and not its emptiness.
  resent.uid = 9;
  call.newAudio.clear();
  deliver(resent);
  EXPECT_TRUE(call.newAudio.empty());
  call.known = {9};
  deliver(resent);
  ASSERT_EQ(call.newAudio.size(), 1u);
  EXPECT_EQ(call.newAudio[0].source, 3);
}

TEST_F(VosClientMedia, UplinkAudio) {
  SAudioPacket p;
  p.codec = 40;
  // The byte counter takes this figure from the packet. It is set by hand, so the expected 100
  // does not depend on the real wire length.
  p.packedSize = 100;
  auto f1 = makeFrame(1, "aa");
  f1->flags = 0x02;
  f1->extra = 0xABCDEF;
  auto f2 = makeFrame(2, "bbb");
  f2->flags = 0x10;
  p.frames = {f1, f2};
  EXPECT_EQ(plane.sendAudioPacket(p), 0);
  // Sending writes to the caller's packet: it gains flag bits and a send time.
  EXPECT_EQ(p.flags & 0x02, 0x02);
  EXPECT_EQ(plane.harqFlagForTest(), 1);
  EXPECT_EQ(plane.audioBytesSentForTest(), 100u);
  EXPECT_EQ(plane.audioSeqForTest(), 1);
  EXPECT_EQ(call.audioSent, 1);
  // The virtual clock starts at 10000 ms, and this field is in microseconds.
  EXPECT_EQ(p.sendTimeUs, 10000u * 1000);
  ASSERT_EQ(link.sent.size(), 1u);
  EXPECT_EQ(link.sent[0].uri, 144);
  auto m = link.decode<protocol::VosAudio3Packet>(0);
  EXPECT_EQ(m.codec, 40);
  EXPECT_EQ(m.secondNumber, 0);
  // The frames' flags are combined into the packet's: 0x02 from the first and 0x10 from the second
  // give 0x12.
  EXPECT_EQ(m.flags, 0x12);
  ASSERT_EQ(m.frames.size(), 2u);
  EXPECT_EQ(m.frames[0].size, 9);
  EXPECT_EQ(m.frames[0].extra, 0xABCDEFu);
  EXPECT_EQ(m.frames[1].payload, "bbb");
}

TEST_F(VosClientMedia, AudioIsRefusedWhileOffPausedOrDisabled) {
  for (int which = 0; which < 3; ++which) {
    // Resets the gate on each pass, so a single condition is responsible for each refusal.
    call.gate = VosAudioGate{};
    if (which == 0) call.gate.audioEnabled = false;
    if (which == 1) call.gate.audioPaused = true;
    if (which == 2) call.gate.uplinkDisabled = true;
    SAudioPacket p;
    p.packedSize = 50;
    // -5 is a refusal by rule and differs from the -3 of a link that is not ready. The packet's
    // flags and the byte counter stay untouched, so the refusal comes before any bookkeeping.
    EXPECT_EQ(plane.sendAudioPacket(p), -5) << which;
    EXPECT_EQ(p.flags, 0);
  }
  EXPECT_EQ(plane.audioBytesSentForTest(), 0u);
  EXPECT_TRUE(link.sent.empty());
}

// In role 2 unicast is refused. A broadcast needs either the packet's own allowance together with
// the call's permission, or the forced mark, which works without both.
TEST_F(VosClientMedia, AudienceRules) {
  call.role = 2;
  RelayPacketRecord r;
  r.payload = "inner";
  EXPECT_EQ(plane.sendUnicastPacket(r), -5);
  EXPECT_EQ(plane.sendBroadcastPacket(r), -5);
  r.allowedForAudience = 1;
  EXPECT_EQ(plane.sendBroadcastPacket(r), -5);  // no permission
  call.permission = true;
  EXPECT_EQ(plane.sendBroadcastPacket(r), 0);
  r.allowedForAudience = 0;
  r.forced = 1;
  call.permission = false;
  EXPECT_EQ(plane.sendBroadcastPacket(r), 0);
  EXPECT_EQ(link.sent.size(), 2u);
  EXPECT_EQ(r.payload, "inner");
  call.role = 1;
  r.forced = 0;
  // Wider than the 16-bit wire fields: 0x12345 is sent as 0x2345 and the time 0x10009 as 9.
  r.seq = 0x12345;
  r.sentTime = 0x10009;
  EXPECT_EQ(plane.sendBroadcastPacket(r), 0);
  auto m = link.decode<base::VosBroadcastPacket>(2);
  EXPECT_EQ(m.sequence, 0x2345);
  EXPECT_EQ(m.timestamp, 9);
  EXPECT_EQ(m.payload, "inner");
  // Three broadcasts went out, each with the same payload and therefore the same size, and each
  // counts its packed bytes plus 28. The refused ones add nothing. Read before the unicast send
  // that follows.
  EXPECT_EQ(call.relaySent, 3 * (link.sent[2].bytes.size() + 28));
  EXPECT_EQ(plane.sendUnicastPacket(r), 0);
}

TEST_F(VosClientMedia, DataStreamResendAnswersEachDistinctSequenceOnce) {
  StreamSeqPacketCache cache;
  call.table = &cache;
  plane.registerUris(table);
  for (uint32_t s = 1; s <= 3; ++s) {
    DataStreamPacket p;
    p.streamWord = 0x8001;
    p.seq = s;
    p.sentTime = 100 + s;
    p.payload = "m" + std::to_string(s);
    cache.store(p);
  }
  protocol::VosDataStreamRexferReq req;
  req.streamWord = 0x8001;
  req.echo = 99;
  // Two answers are expected, for 2 and 3. The second 2 is a repeat, 7 was not stored, and 0x10002
  // shares its low 16 bits with 2 but gets no answer of its own.
  req.seqs = {2, 2, 7, 0x10002, 3};
  // Ten thousand repeats must still cost a single resend, so the answers are bounded by distinct
  // sequences and not by the length of the request.
  for (int i = 0; i < 10000; ++i) req.seqs.push_back(3);
  link.ready = false;  // resends do not wait for the join
  ASSERT_TRUE(deliver(req));
  ASSERT_EQ(link.sent.size(), 2u);
  auto first = link.decode<protocol::VosDataStreamPacket>(0);
  EXPECT_EQ(link.sent[0].uri, 121);
  EXPECT_EQ(first.seq, 2u);
  EXPECT_EQ(first.payload, "m2");
  // The stored send time, 100 + 2, comes back unchanged, while the echo value is copied from the
  // request.
  EXPECT_EQ(first.ts, 102u);
  EXPECT_EQ(first.echo, 99u);
  EXPECT_EQ(first.streamWord, 0x8001);
  EXPECT_EQ(link.decode<protocol::VosDataStreamPacket>(1).seq, 3u);
  // Unknown streams and a missing table answer nothing.
  req.streamWord = 0x8009;
  deliver(req);
  call.table = nullptr;
  req.streamWord = 0x8001;
  deliver(req);
  EXPECT_EQ(link.sent.size(), 2u);
}

// 0x0006 is dropped and the odd word 0x0003 passes, as for the default stream, but the packet
// arrives through its own callback.
TEST_F(VosClientMedia, SequencedStreamMessagesUseTheSameFilter) {
  plane.registerUris(table);
  protocol::VosDataStreamPacket p;
  p.uid = 3;
  p.streamWord = 0x0006;
  deliver(p);
  EXPECT_TRUE(call.sequenced.empty());
  p.streamWord = 0x0003;
  p.seq = 8;
  p.payload = "again";
  deliver(p);
  ASSERT_EQ(call.sequenced.size(), 1u);
  EXPECT_EQ(call.sequenced[0].payload, "again");
}

TEST_F(VosClientMedia, AudioResendRequestsAreAnsweredFromTheAssemblerOrTheHarq) {
  plane.registerUris(table);
  ResendAssembler assembler;
  call.assembler = &assembler;
  protocol::VosAudioRexferReq req;
  req.seqs = {4, 5};
  // While audio is paused, the assembler is not even asked.
  call.gate.audioPaused = true;
  deliver(req);
  EXPECT_TRUE(assembler.asked.empty());
  call.gate.audioPaused = false;
  deliver(req);
  ASSERT_EQ(link.sent.size(), 2u);
  EXPECT_EQ(link.sent[0].uri, 145);
  auto m = link.decode<protocol::VosAudio3RexferPacket>(1);
  // Sequence 5 travels in the codec field. The two resends are numbered 0 and 1, so the second one
  // carries 1.
  EXPECT_EQ(m.codec, 5);
  EXPECT_EQ(m.secondNumber, 1);
  EXPECT_EQ(plane.resentBytesForTest(), link.sent[0].bytes.size() + link.sent[1].bytes.size());
  // With the resend unit, it answers instead.
  call.makeHarq = true;
  // The resend unit is created on joining, so makeHarq must be set before this call.
  plane.onJoinSuccess();
  deliver(req);
  ASSERT_NE(call.harq, nullptr);
  EXPECT_EQ(call.harq->requests.size(), 1u);
  // Still the two packets from before: with the unit in place the plane hands the request over and
  // does not answer it from the assembler as well.
  EXPECT_EQ(link.sent.size(), 2u);
}

TEST_F(VosClientMedia, ResendRate) {
  // Starts the traffic timer that computes the rate; without it advancing the clock would do
  // nothing.
  plane.onJoinSuccess();
  // Nothing resent for a second: 0, not emitted.
  xpal_vclock_advance(1020);
  EXPECT_TRUE(call.rates.empty());
  // 250 bytes in 1001 ms give 1 kbps: not emitted either.
  auto& sender = plane.resendSenderForTest();
  protocol::VosAudio3RexferPacket p;
  // The second argument is the number of bytes to count, given by the caller, so the packet's own
  // size does not matter here.
  EXPECT_TRUE(sender.send(p, 250));
  xpal_vclock_advance(1020);
  EXPECT_TRUE(call.rates.empty());
  EXPECT_EQ(plane.resentBytesForTest(), 250u);
  // 1000 bytes in 1020 ms: 7 kbps.
  sender.send(p, 1000);
  xpal_vclock_advance(1020);
  // 1000 bytes are 8000 bits, and over 1020 ms that is 7.84, cut to 7. The single entry also
  // confirms that the earlier rates of 0 and 1 were not reported.
  EXPECT_EQ(call.rates, std::vector<int>{7});
}

TEST_F(VosClientMedia, ResendSenderAndTrafficTimerFeedTheHarq) {
  // Set before joining, as the unit is requested at that point and the test uses the sender passed
  // along with it.
  call.makeHarq = true;
  plane.onJoinSuccess();
  ASSERT_NE(call.harq, nullptr);
  auto& sender = *call.sender;
  EXPECT_EQ(sender.channelIndex(), 4);
  EXPECT_EQ(sender.extraCounter(), 0u);
  protocol::VosAudio3RexferPacket p;
  link.ready = false;
  EXPECT_TRUE(sender.send(p, 10));  // down: nothing sent, nothing counted
  EXPECT_EQ(sender.resentBytes(), 0u);
  link.ready = true;
  link.result = -1;
  // An error from the link is reported as false and its bytes are not counted, unlike the case
  // above, where a link that is down counts as success.
  EXPECT_FALSE(sender.send(p, 10));
  link.result = 0;
  EXPECT_TRUE(sender.send(p, 10));
  EXPECT_EQ(sender.resentBytes(), 10u);
  SAudioPacket audio;
  audio.packedSize = 1000;
  plane.sendAudioPacket(audio);
  xpal_vclock_advance(1020);
  // At least 50 ticks in 1020 ms, so the unit is driven about every 20 ms or faster.
  EXPECT_GE(call.harq->timers, 50);
  ASSERT_EQ(call.harq->factors.size(), 1u);
  // 1000 bytes in 1020 ms are about 7843 bits per second. The margin of 200 allows for the exact
  // length of the measured interval.
  EXPECT_NEAR(call.harq->factors[0].first, 8000 * 1000 / 1020, 200);
}

TEST_F(VosClientMedia, RelayedPacketsFromUid0AreDropped) {
  plane.registerUris(table);
  // No receive tick is available, which makes the two relay kinds differ: a broadcast takes the
  // current time, 10000, and a unicast keeps 0.
  link.receiveTick = 0;
  base::VosBroadcastPacket b;
  b.userId = 0;
  b.payload = "x";
  deliver(b);
  protocol::VosUnicastPacket u;
  u.uid = 0;
  deliver(u);
  EXPECT_TRUE(call.broadcasts.empty());
  EXPECT_TRUE(call.unicasts.empty());
  EXPECT_EQ(call.relayReceived, 0u);
  b.userId = 5;
  b.sequence = 3;
  b.timestamp = 4;
  deliver(b);
  u.uid = 5;
  deliver(u);
  ASSERT_EQ(call.broadcasts.size(), 1u);
  EXPECT_EQ(call.broadcasts[0].seq, 3u);
  EXPECT_EQ(call.broadcasts[0].receiveTs, 10000u);  // now, for want of a tick
  ASSERT_EQ(call.unicasts.size(), 1u);
  EXPECT_EQ(call.unicasts[0].receiveTs, 0u);
  // Twice the link's packet size of 123. The two packets from uid 0 were dropped before they could
  // be counted.
  EXPECT_EQ(call.relayReceived, 246u);
}

TEST_F(VosClientMedia, PeerMessagesAndOtherSends) {
  plane.registerUris(table);
  protocol::VosPeerMessage m;
  m.uid = 8;
  // Wider than the 8-bit type of the callback, which therefore receives 0xF4.
  m.type = 0x1F4;
  m.payload = "pm";
  // Addressed to other users (and to nobody): dropped and counted.
  for (uint32_t to : {0x1F4u, 0u, 1001u}) {
    m.peerUid = to;
    deliver(m);
  }
  EXPECT_TRUE(call.peerMessages.empty());
  EXPECT_EQ(3u, plane.misaddressedPeerMessages());
  m.peerUid = 1000;  // the local user
  deliver(m);
  EXPECT_EQ(3u, plane.misaddressedPeerMessages());
  ASSERT_EQ(call.peerMessages.size(), 1u);
  EXPECT_EQ(call.peerMessages[0].uid, 8u);
  EXPECT_EQ(call.peerMessages[0].type, 0xF4);  // the type's low byte
  // The count of 4 covers the repeated 9. The request holds a set, so the wire carries 1, 3 and 9.
  const uint16_t seqs[4] = {9, 3, 9, 1};
  EXPECT_EQ(plane.sendAudioRexferReq(77, 5, 4, seqs), 0);
  auto req = link.decode<protocol::VosAudioRexferReq3>(0);
  EXPECT_EQ(req.seqs, (std::set<uint16_t>{1, 3, 9}));
  EXPECT_EQ(req.peerUid, 77u);
  EXPECT_EQ(req.value, 5u);
  PeerText inner;
  EXPECT_EQ(plane.sendRelayPacket(inner), 0);
  EXPECT_EQ(link.sent.back().uri, 34);
  EXPECT_EQ(plane.sendPublishPacket("pub"), 0);
  EXPECT_EQ(link.sent.back().uri, 116);
  VosDataStreamState st;
  st.streamWord = 0x8001;
  st.reportValue = 12;
  EXPECT_EQ(plane.sendDataStreamState(st), 0);
  // The value is called reportValue in the caller's record and stateValue on the wire.
  EXPECT_EQ(link.decode<protocol::VosDataStreamState>(link.sent.size() - 1).stateValue, 12u);
  // The addressee and the type each in their own field.
  EXPECT_EQ(plane.sendPeerMessage(1002, 6, "to 1002"), 0);
  auto sent = link.decode<protocol::VosPeerMessage>(link.sent.size() - 1);
  EXPECT_EQ(sent.peerUid, 1002u);
  EXPECT_EQ(sent.type, 6u);
  EXPECT_EQ(sent.payload, "to 1002");
}

}  // namespace
}  // namespace zorva::rtc
