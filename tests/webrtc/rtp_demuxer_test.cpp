// Demultiplexing received RTP packets by MID, RSID, SSRC and payload type,
// and the call's stream receiver controller around it.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "webrtc/call/rtp_demuxer.h"
#include "webrtc/call/rtp_stream_receiver_controller.h"
#include "webrtc/modules/rtp_rtcp/rtp_packet.h"
#include "webrtc/rtc_base/logging.h"

namespace {

// Registers its own address for its lifetime, so lines holds what was logged between construction
// and destruction. Tests create it just before the step whose messages they count, which keeps
// earlier messages out.
class DemuxLogCapture : public rtc::RtcLogSink {
 public:
  DemuxLogCapture() { rtc::addRtcLogSink(this, rtc::kRtcLogVerbose); }
  ~DemuxLogCapture() override { rtc::removeRtcLogSink(this); }
  using rtc::RtcLogSink::OnLogMessage;
  // The message arrives as a view, so it is copied into an owned string that outlives the call.
  void OnLogMessage(std::string_view message, rtc::RtcLogSeverity) override { lines.emplace_back(message); }
  // Counts lines, not occurrences: a line holding the text twice still adds one.
  int Count(std::string_view text) const {
    int n = 0;
    for (const std::string& line : lines) n += line.find(text) != std::string::npos;
    return n;
  }
  std::vector<std::string> lines;
};

// Keeps the SSRC of a delivered packet in arrival order, so one vector compare checks which
// packets came, how many, and in what order.
class DemuxRecordingSink : public webrtc::RtpPacketSinkInterface {
 public:
  void OnRtpPacket(const webrtc::RtpPacketReceived& packet) override { ssrcs.push_back(packet.Ssrc()); }
  std::vector<uint32_t> ssrcs;
};

// The four callbacks write into one list, so a single compare also shows the order across kinds of
// binding. OnSsrcBoundToMid("a", 5) becomes "mid a 5".
class DemuxBindingRecorder : public webrtc::SsrcBindingObserver {
 public:
  void OnSsrcBoundToRsid(std::string_view rsid, uint32_t ssrc) override {
    events.push_back("rsid " + std::string(rsid) + " " + std::to_string(ssrc));
  }
  void OnSsrcBoundToMid(std::string_view mid, uint32_t ssrc) override {
    events.push_back("mid " + std::string(mid) + " " + std::to_string(ssrc));
  }
  void OnSsrcBoundToMidRsid(std::string_view mid, std::string_view rsid, uint32_t ssrc) override {
    events.push_back("mid+rsid " + std::string(mid) + " " + std::string(rsid) + " " + std::to_string(ssrc));
  }
  void OnSsrcBoundToPayloadType(uint8_t payload_type, uint32_t ssrc) override {
    // The payload type is promoted to int by std::to_string, so 111 is written as digits and not
    // as a character.
    events.push_back("pt " + std::to_string(payload_type) + " " + std::to_string(ssrc));
  }
  std::vector<std::string> events;
};

// The map is built on the first call and lives as a function-local static, so the address handed
// to packets stays valid however long a test keeps them. Ids 1 to 3 fit the one-byte extension
// form.
const webrtc::RtpHeaderExtensionMap& DemuxTestMap() {
  static const webrtc::RtpHeaderExtensionMap map = [] {
    webrtc::RtpHeaderExtensionMap m;
    m.RegisterType(1, webrtc::kRtpExtensionMid);
    m.RegisterType(2, webrtc::kRtpExtensionRtpStreamId);
    m.RegisterType(3, webrtc::kRtpExtensionRepairedRtpStreamId);
    return m;
  }();
  return map;
}

// An empty text means the element is left out of the packet, not written with length zero.
// DemuxRawMidPacket builds the zero-length case.
struct DemuxPacketSpec {
  uint32_t ssrc = 0;
  std::string mid;
  std::string rsid;
  std::string rrsid;
  uint8_t payload_type = 0;
};

// The arguments are positional, so earlier texts are passed as "" to reach a later one:
// DemuxSpec(30, "", "", "", 111) sets just the SSRC and the payload type.
DemuxPacketSpec DemuxSpec(uint32_t ssrc, std::string mid = {}, std::string rsid = {}, std::string rrsid = {},
                          uint8_t payload_type = 0) {
  DemuxPacketSpec spec;
  spec.ssrc = ssrc;
  spec.mid = std::move(mid);
  spec.rsid = std::move(rsid);
  spec.rrsid = std::move(rrsid);
  spec.payload_type = payload_type;
  return spec;
}

// Writes the packet with the sending class and parses its bytes again, so the demuxer gets
// extensions found by the parser, as from the network.
webrtc::RtpPacketReceived DemuxPacket(const DemuxPacketSpec& spec) {
  webrtc::RtpPacketToSend sent(&DemuxTestMap());
  sent.SetSsrc(spec.ssrc);
  sent.SetPayloadType(spec.payload_type);
  const std::pair<webrtc::HeaderExtensionType, const std::string*> texts[] = {
      {webrtc::kRtpExtensionMid, &spec.mid},
      {webrtc::kRtpExtensionRtpStreamId, &spec.rsid},
      {webrtc::kRtpExtensionRepairedRtpStreamId, &spec.rrsid}};
  for (const auto& [type, text] : texts) {
    if (text->empty()) continue;
    auto element = sent.AllocateExtension(type, text->size());
    // The function returns a value, so ASSERT cannot be used here. The copy length is taken from
    // the element, so a refused, empty allocation copies nothing.
    EXPECT_EQ(element.size(), text->size());
    std::memcpy(element.data(), text->data(), element.size());
  }
  // The payload has to come after the extensions, since a packet refuses a new extension once its
  // payload is set. Its bytes are left unset because the tests look at SSRCs alone.
  sent.AllocatePayload(20);
  webrtc::RtpPacketReceived received(&DemuxTestMap());
  EXPECT_TRUE(received.Parse(sent.data(), sent.size()));
  return received;
}

webrtc::RtpDemuxerCriteria DemuxCriteria(std::string mid, std::string rsid = {}) {
  webrtc::RtpDemuxerCriteria criteria;
  criteria.mid = std::move(mid);
  criteria.rsid = std::move(rsid);
  return criteria;
}

// A MID in the packet is looked at before the SSRC binding. "x" belongs to no sink, so the packet
// is dropped although SSRC 1 has one.
TEST(RtpDemuxer, AnUnknownMidDropsThePacketDespiteItsSsrcBinding) {
  webrtc::RtpDemuxer demuxer;
  DemuxRecordingSink by_ssrc, by_mid;
  ASSERT_TRUE(demuxer.AddSink(1, &by_ssrc));
  ASSERT_TRUE(demuxer.AddSink(DemuxCriteria("b"), &by_mid));
  EXPECT_FALSE(demuxer.OnRtpPacket(DemuxPacket(DemuxSpec(1, "x"))));
  EXPECT_TRUE(by_ssrc.ssrcs.empty());
  // The same SSRC without a MID gets through, so the refused "x" was not held against SSRC 1.
  EXPECT_TRUE(demuxer.OnRtpPacket(DemuxPacket(DemuxSpec(1))));
  EXPECT_EQ(by_ssrc.ssrcs, (std::vector<uint32_t>{1}));
  EXPECT_TRUE(by_mid.ssrcs.empty());
}

// Goes through the three text criteria in turn. A packet carrying the text teaches the demuxer its
// SSRC, and a later packet with the bare SSRC must reach the same sink.
TEST(RtpDemuxer, BindingsAreLearnedFromTheMidAndTheRsid) {
  webrtc::RtpDemuxer demuxer;
  DemuxBindingRecorder observer;
  demuxer.RegisterSsrcBindingObserver(&observer);
  DemuxRecordingSink a, layered, by_rsid;
  ASSERT_TRUE(demuxer.AddSink(DemuxCriteria("a"), &a));
  ASSERT_TRUE(demuxer.AddSink(DemuxCriteria("v", "hi"), &layered));
  // An empty MID makes this sink match on the RSID alone.
  ASSERT_TRUE(demuxer.AddSink(DemuxCriteria("", "r"), &by_rsid));

  EXPECT_TRUE(demuxer.OnRtpPacket(DemuxPacket(DemuxSpec(5, "a"))));
  EXPECT_TRUE(demuxer.OnRtpPacket(DemuxPacket(DemuxSpec(5, "a"))));  // already bound: told once
  EXPECT_TRUE(demuxer.OnRtpPacket(DemuxPacket(DemuxSpec(5))));  // by the learned binding
  EXPECT_EQ(a.ssrcs, (std::vector<uint32_t>{5, 5, 5}));

  // MID with RSID; the repaired RSID goes before the RSID.
  EXPECT_TRUE(demuxer.OnRtpPacket(DemuxPacket(DemuxSpec(6, "v", "lo", "hi"))));
  // Carries no text, so it can reach the sink just through what the packet before it taught about
  // SSRC 6.
  EXPECT_TRUE(demuxer.OnRtpPacket(DemuxPacket(DemuxSpec(6))));
  EXPECT_EQ(layered.ssrcs, (std::vector<uint32_t>{6, 6}));
  // A known MID whose RSID has no sink goes nowhere.
  EXPECT_FALSE(demuxer.OnRtpPacket(DemuxPacket(DemuxSpec(8, "v", "lo"))));

  // Here the packet has an RSID and no MID, so it is matched against the sink that was added
  // without a MID.
  EXPECT_TRUE(demuxer.OnRtpPacket(DemuxPacket(DemuxSpec(7, "", "r"))));
  EXPECT_TRUE(demuxer.OnRtpPacket(DemuxPacket(DemuxSpec(7))));
  EXPECT_EQ(by_rsid.ssrcs, (std::vector<uint32_t>{7, 7}));

  // Eight packets give three events: repeats for a bound SSRC report nothing, and neither does the
  // dropped packet of SSRC 8.
  EXPECT_EQ(observer.events, (std::vector<std::string>{"mid a 5", "mid+rsid v hi 6", "rsid r 7"}));
  demuxer.DeregisterSsrcBindingObserver(&observer);
  // SSRC 9 is new and still routes by its MID, but with the observer gone the list stays at three
  // events.
  EXPECT_TRUE(demuxer.OnRtpPacket(DemuxPacket(DemuxSpec(9, "a"))));
  EXPECT_EQ(observer.events.size(), 3u);
}

// Adds two criteria to a fresh demuxer per case. A MID belongs either to one sink without an RSID
// or to sinks with different RSIDs; mixing the two is refused whichever comes first.
TEST(RtpDemuxer, MidAndRsidConflictInBothOrders) {
  struct Case {
    const char* name;
    webrtc::RtpDemuxerCriteria first;
    webrtc::RtpDemuxerCriteria second;
    bool second_added;
  };
  // Both texts are empty, so these two cases meet on SSRCs alone. {4, 5} and {5} share one number,
  // which is enough to refuse the second sink.
  webrtc::RtpDemuxerCriteria with_ssrc = DemuxCriteria("");
  with_ssrc.ssrcs = {4, 5};
  webrtc::RtpDemuxerCriteria overlapping_ssrc = DemuxCriteria("");
  overlapping_ssrc.ssrcs = {5};
  const Case cases[] = {
      {"MID after MID+RSID", DemuxCriteria("a", "r"), DemuxCriteria("a"), false},
      {"MID+RSID after MID", DemuxCriteria("a"), DemuxCriteria("a", "r"), false},
      {"the same MID+RSID", DemuxCriteria("a", "r"), DemuxCriteria("a", "r"), false},
      {"another RSID of the MID", DemuxCriteria("a", "r"), DemuxCriteria("a", "s"), true},
      {"the same MID", DemuxCriteria("a"), DemuxCriteria("a"), false},
      {"RSID alone never conflicts", DemuxCriteria("", "r"), DemuxCriteria("", "r"), true},
      {"an SSRC already bound", with_ssrc, overlapping_ssrc, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    webrtc::RtpDemuxer demuxer;
    DemuxRecordingSink one, two;
    // The first sink has to be accepted, or the result for the second would say nothing about a
    // conflict.
    ASSERT_TRUE(demuxer.AddSink(c.first, &one));
    EXPECT_EQ(demuxer.AddSink(c.second, &two), c.second_added);
    // A refused sink left nothing behind.
    if (!c.second_added) {
      EXPECT_FALSE(demuxer.RemoveSink(&two));
    }
  }
}

// Adding a second sink with the same payload type is accepted. The ambiguity is settled per
// packet, where a type with two sinks routes nothing by itself.
TEST(RtpDemuxer, PayloadTypeRoutesOnlyWhenOneSinkHasIt) {
  webrtc::RtpDemuxerCriteria opus;
  opus.payload_types = {111};
  webrtc::RtpDemuxer demuxer;
  DemuxBindingRecorder observer;
  demuxer.RegisterSsrcBindingObserver(&observer);
  DemuxRecordingSink first, second;
  ASSERT_TRUE(demuxer.AddSink(opus, &first));
  // With one sink for 111 the packet is routed and SSRC 30 becomes a learned binding, which is
  // what carries it after the second sink arrives.
  EXPECT_TRUE(demuxer.OnRtpPacket(DemuxPacket(DemuxSpec(30, "", "", "", 111))));
  ASSERT_TRUE(demuxer.AddSink(opus, &second));
  // Two sinks for 111: a new SSRC is dropped; the one bound before still goes.
  EXPECT_FALSE(demuxer.OnRtpPacket(DemuxPacket(DemuxSpec(31, "", "", "", 111))));
  EXPECT_TRUE(demuxer.OnRtpPacket(DemuxPacket(DemuxSpec(30, "", "", "", 111))));
  // The payload type defaults to 0 here, which neither sink registered.
  EXPECT_FALSE(demuxer.OnRtpPacket(DemuxPacket(DemuxSpec(32))));
  EXPECT_EQ(first.ssrcs, (std::vector<uint32_t>{30, 30}));
  EXPECT_TRUE(second.ssrcs.empty());
  // SSRC 31 was dropped as ambiguous and 32 as unknown, so neither was bound.
  EXPECT_EQ(observer.events, (std::vector<std::string>{"pt 111 30"}));
  demuxer.DeregisterSsrcBindingObserver(&observer);
}

TEST(RtpDemuxer, AtMost1000LearnedBindingsWithALinePerRefusedPacket) {
  webrtc::RtpDemuxer demuxer;
  DemuxRecordingSink by_mid, fixed;
  DemuxBindingRecorder observer;
  ASSERT_TRUE(demuxer.AddSink(DemuxCriteria("a"), &by_mid));
  // SSRCs 0 to 999 take up the learned bindings completely. The assertion stops the test early if
  // the table could not be filled, since the later counts depend on it.
  for (uint32_t ssrc = 0; ssrc < webrtc::RtpDemuxer::kMaxSsrcBindings; ++ssrc) {
    ASSERT_TRUE(demuxer.OnRtpPacket(DemuxPacket(DemuxSpec(ssrc, "a"))));
  }
  // Registered after the loop, so the bindings learned while filling the table are not in its
  // list.
  demuxer.RegisterSsrcBindingObserver(&observer);
  DemuxLogCapture log;
  // The limit refuses the binding, not the packet: 5000 is still delivered by the MID it carries.
  // As nothing was learned, the second packet meets the limit again and logs a second line.
  EXPECT_TRUE(demuxer.OnRtpPacket(DemuxPacket(DemuxSpec(5000, "a"))));
  EXPECT_TRUE(demuxer.OnRtpPacket(DemuxPacket(DemuxSpec(5000, "a"))));
  EXPECT_EQ(log.Count("New SSRC=5000 sink binding ignored; limit of1000 bindings has been reached."), 2);
  EXPECT_TRUE(observer.events.empty());
  // Packets of bound SSRCs go on quietly.
  EXPECT_TRUE(demuxer.OnRtpPacket(DemuxPacket(DemuxSpec(7, "a"))));
  EXPECT_EQ(log.Count("sink binding ignored"), 2);
  // Configured SSRCs are not learned bindings and are not refused.
  EXPECT_TRUE(demuxer.AddSink(6000, &fixed));
  EXPECT_TRUE(demuxer.OnRtpPacket(DemuxPacket(DemuxSpec(6000))));
  EXPECT_EQ(fixed.ssrcs, (std::vector<uint32_t>{6000}));
  demuxer.DeregisterSsrcBindingObserver(&observer);
}

// Texts remembered per SSRC have a bound of their own, apart from the learned bindings, which stay
// empty during the loop because no packet is routed.
TEST(RtpDemuxer, TextsRememberedPerSsrcAreBounded) {
  webrtc::RtpDemuxer demuxer;
  DemuxRecordingSink by_rsid;
  ASSERT_TRUE(demuxer.AddSink(DemuxCriteria("", "r"), &by_rsid));
  // A peer spraying SSRCs with an RSID nobody registered.
  for (uint32_t ssrc = 0; ssrc < webrtc::RtpDemuxer::kMaxSsrcBindings + 50; ++ssrc) {
    // The packets are dropped, yet their RSIDs are remembered. 1050 SSRCs are sent and the count
    // stops at 1000.
    ASSERT_FALSE(demuxer.OnRtpPacket(DemuxPacket(DemuxSpec(ssrc, "", "x"))));
  }
  EXPECT_EQ(demuxer.RememberedSsrcCountForTest(), webrtc::RtpDemuxer::kMaxSsrcBindings);
  // Past the bound a packet still routes by its own RSID, and is bound.
  EXPECT_TRUE(demuxer.OnRtpPacket(DemuxPacket(DemuxSpec(9999, "", "r"))));
  // This packet has no RSID, and the full memory took none for 9999, so the binding learned from
  // the packet before is what routes it.
  EXPECT_TRUE(demuxer.OnRtpPacket(DemuxPacket(DemuxSpec(9999))));
  EXPECT_EQ(by_rsid.ssrcs, (std::vector<uint32_t>{9999, 9999}));
  EXPECT_EQ(demuxer.RememberedSsrcCountForTest(), webrtc::RtpDemuxer::kMaxSsrcBindings);
}

TEST(RtpDemuxer, RemoveSinkTakesEveryCriterionAndAnUnknownSinkIsRefused) {
  webrtc::RtpDemuxer demuxer;
  DemuxRecordingSink many, other, never_added;
  // One sink gets a MID, two SSRCs and a payload type, and then a learned SSRC as well, so removal
  // has to clean up each kind of entry.
  webrtc::RtpDemuxerCriteria criteria = DemuxCriteria("m");
  criteria.ssrcs = {1, 2};
  criteria.payload_types = {100};
  ASSERT_TRUE(demuxer.AddSink(criteria, &many));
  ASSERT_TRUE(demuxer.AddSink(DemuxCriteria("o"), &other));
  EXPECT_TRUE(demuxer.OnRtpPacket(DemuxPacket(DemuxSpec(3, "m"))));  // learns 3
  EXPECT_FALSE(demuxer.RemoveSink(&never_added));
  EXPECT_TRUE(demuxer.RemoveSink(&many));
  EXPECT_FALSE(demuxer.RemoveSink(&many));
  // One packet per way in: configured SSRCs 1 and 2, learned SSRC 3, the MID with a new SSRC, and
  // the payload type with a new SSRC. An entry left behind would deliver to a sink already
  // removed.
  for (const DemuxPacketSpec& spec : {DemuxSpec(1), DemuxSpec(2),
                                      DemuxSpec(3), DemuxSpec(9, "m"),
                                      DemuxSpec(10, "", "", "", 100)}) {
    EXPECT_FALSE(demuxer.OnRtpPacket(DemuxPacket(spec))) << spec.ssrc;
  }
  EXPECT_EQ(many.ssrcs, (std::vector<uint32_t>{3}));
  // The MID is free again; the other sink kept its own.
  EXPECT_TRUE(demuxer.AddSink(DemuxCriteria("m"), &never_added));
  EXPECT_TRUE(demuxer.OnRtpPacket(DemuxPacket(DemuxSpec(11, "o"))));
  EXPECT_EQ(other.ssrcs, (std::vector<uint32_t>{11}));
}

// A packet whose extension block is written here byte by byte: the MID
// element (id 1) with the given bytes, last in the block.
std::vector<uint8_t> DemuxRawMidPacket(uint32_t ssrc, const std::vector<uint8_t>& mid, bool two_byte) {
  // 0x90 is version 2 with the extension bit set. The sequence number is 1, the timestamp 0, and
  // the SSRC is written high byte first.
  std::vector<uint8_t> p = {0x90, 0, 0, 1, 0, 0, 0, 0,
                            static_cast<uint8_t>(ssrc >> 24), static_cast<uint8_t>(ssrc >> 16),
                            static_cast<uint8_t>(ssrc >> 8), static_cast<uint8_t>(ssrc)};
  std::vector<uint8_t> elements;
  if (two_byte) {
    elements = {1, static_cast<uint8_t>(mid.size())};
  } else {
    // The one-byte form stores the length minus one beside the id, so 16 bytes give 0x1F. It has
    // no way to express length zero, so an empty MID must be built with two_byte set.
    elements = {static_cast<uint8_t>(0x10 | (mid.size() - 1))};
  }
  elements.insert(elements.end(), mid.begin(), mid.end());
  // No padding after the element: it ends exactly where the block ends. An
  // empty element cannot end the block (the walk needs room for a header
  // past it), so it is padded behind.
  while (elements.size() % 4 != 0) {
    // Padding zeros normally go in front, where the parser steps over them. A 16-byte MID with its
    // one-byte header is 17 bytes and gets three, making 20.
    elements.insert(mid.empty() ? elements.end() : elements.begin(), 0);
  }
  // The profile value tells the parser which element form follows. The length after it counts
  // 32-bit words, so 20 element bytes are written as 5.
  const uint16_t profile = two_byte ? 0x1000 : 0xBEDE;
  p.insert(p.end(), {static_cast<uint8_t>(profile >> 8), static_cast<uint8_t>(profile), 0,
                     static_cast<uint8_t>(elements.size() / 4)});
  p.insert(p.end(), elements.begin(), elements.end());
  return p;
}

// A MID may fill its element without a closing zero, so its end must come from the element length.
// A zero inside the element ends the text earlier.
TEST(RtpDemuxer, TextIsReadWithinItsElement) {
  const std::string full16 = "abcdefghijklmnop";
  webrtc::RtpDemuxer demuxer;
  DemuxRecordingSink sixteen, short_mid, by_ssrc;
  ASSERT_TRUE(demuxer.AddSink(DemuxCriteria(full16), &sixteen));
  ASSERT_TRUE(demuxer.AddSink(DemuxCriteria("ab"), &short_mid));
  webrtc::RtpDemuxerCriteria ssrcs;
  // SSRCs 43 and 44 are configured because their elements yield no text. Reaching by_ssrc shows
  // the MID was taken as absent; an unknown MID would have dropped the packet.
  ssrcs.ssrcs = {43, 44};
  ASSERT_TRUE(demuxer.AddSink(ssrcs, &by_ssrc));
  struct Case {
    const char* name;
    uint32_t ssrc;  // one per case: a MID once read is remembered for its SSRC
    std::vector<uint8_t> mid;
    bool two_byte;
    DemuxRecordingSink* expected;
  };
  const Case cases[] = {
      {"16 bytes, no zero, ending the block", 40, std::vector<uint8_t>(full16.begin(), full16.end()), false,
       &sixteen},
      {"16 bytes, no zero, two-byte form", 41, std::vector<uint8_t>(full16.begin(), full16.end()), true, &sixteen},
      {"a zero ends the text", 42, {'a', 'b', 0, 'c'}, false, &short_mid},
      {"an empty element is no MID", 43, {}, true, &by_ssrc},
      {"a leading zero is no MID", 44, {0, 'a'}, false, &by_ssrc},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> bytes = DemuxRawMidPacket(c.ssrc, c.mid, c.two_byte);
    webrtc::RtpPacketReceived packet(&DemuxTestMap());
    // Exactly sized, so a read past the element and the packet is caught.
    ASSERT_TRUE(packet.Parse(rtc::CopyOnWriteBuffer(bytes.data(), bytes.size(), bytes.size())));
    // For the nonempty cases this shows the parser delivered the whole element, so what follows
    // tests how the demuxer reads it.
    ASSERT_EQ(packet.FindExtension(webrtc::kRtpExtensionMid).size(), c.mid.size());
    // Cases share sinks, so growth is compared instead of the total: sixteen receives both 40 and
    // 41.
    const size_t before = c.expected->ssrcs.size();
    EXPECT_TRUE(demuxer.OnRtpPacket(packet));
    EXPECT_EQ(c.expected->ssrcs.size(), before + 1);
  }
}

// Seeded random criteria and packets: a sink that was refused or removed is
// never reached, and removing it again answers false.
TEST(RtpDemuxer, SeededRandomTrafficOnlyReachesLiveSinks) {
  // A fixed seed makes a failure repeatable. pick takes a remainder directly, because the standard
  // distributions may give different numbers with another library.
  std::mt19937 rng(1002);
  const std::string names[] = {"a", "b", "c"};
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint32_t>(n)); };
  for (int round = 0; round < 20; ++round) {
    webrtc::RtpDemuxer demuxer;
    // The demuxer is handed raw sink addresses, so the sinks sit behind unique_ptr and do not move
    // when the vector grows. live runs parallel to it by index.
    std::vector<std::unique_ptr<DemuxRecordingSink>> sinks;
    std::vector<bool> live;
    for (int i = 0; i < 6; ++i) {
      sinks.push_back(std::make_unique<DemuxRecordingSink>());
      webrtc::RtpDemuxerCriteria criteria;
      if (pick(2)) criteria.mid = names[pick(3)];
      if (pick(2)) criteria.rsid = names[pick(3)];
      // The ranges are small so that sinks often conflict. Packets draw from slightly wider ones,
      // SSRCs 0 to 9 and types 100 to 102, so some values belong to no sink.
      if (pick(2)) criteria.ssrcs.insert(static_cast<uint32_t>(pick(8)));
      if (pick(2)) criteria.payload_types.insert(static_cast<uint8_t>(100 + pick(2)));
      const bool registers_something = !criteria.mid.empty() || !criteria.rsid.empty() ||
                                       !criteria.ssrcs.empty() || !criteria.payload_types.empty();
      // AddSink stands first so that it is called even for empty criteria. A sink with no criteria
      // counts as not live, whatever AddSink answered, because nothing can lead to it.
      live.push_back(demuxer.AddSink(criteria, sinks.back().get()) && registers_something);
    }
    for (int i = 0; i < 60; ++i) {
      if (pick(10) == 0) {
        const int victim = pick(6);
        // A live sink may have lost its only entry to a learned binding, so
        // only a refused or removed one must answer false.
        const bool removed = demuxer.RemoveSink(sinks[victim].get());
        EXPECT_FALSE(removed && !live[victim]) << "round " << round << " sink " << victim;
        live[victim] = false;
        // Packets from before the removal were legitimate. Clearing them lets the check below
        // demand an empty list from here on.
        sinks[victim]->ssrcs.clear();
      }
      DemuxPacketSpec spec;
      spec.ssrc = static_cast<uint32_t>(pick(10));
      if (pick(2)) spec.mid = names[pick(3)];
      if (pick(2)) spec.rsid = names[pick(3)];
      spec.payload_type = static_cast<uint8_t>(100 + pick(3));
      // The result is ignored, since whether a random packet finds a sink is not predicted here.
      demuxer.OnRtpPacket(DemuxPacket(spec));
      for (size_t s = 0; s < sinks.size(); ++s) {
        if (!live[s]) {
          EXPECT_TRUE(sinks[s]->ssrcs.empty()) << "round " << round << " sink " << s;
        }
      }
    }
  }
}

// The receiver object holds the registration: creating it binds the SSRC to the sink and
// destroying it takes the binding away.
TEST(RtpStreamReceiverController, ReceiversBindWhileTheyLive) {
  webrtc::RtpStreamReceiverController controller;
  DemuxRecordingSink first, second;
  DemuxLogCapture log;
  auto receiver = controller.CreateReceiver(20, &first);
  EXPECT_TRUE(controller.OnRtpPacket(DemuxPacket(DemuxSpec(20))));
  EXPECT_FALSE(controller.OnRtpPacket(DemuxPacket(DemuxSpec(21))));
  {
    // The SSRC is taken: the receiver exists without a binding.
    auto refused = controller.CreateReceiver(20, &second);
    EXPECT_EQ(log.Count("RtpStreamReceiverController::Receiver::Receiver: Sink could not be added for SSRC=20."),
              1);
  }
  // The refused receiver has been destroyed by now. Its end must not remove the binding of SSRC
  // 20, which belongs to the first receiver.
  EXPECT_TRUE(controller.OnRtpPacket(DemuxPacket(DemuxSpec(20))));
  EXPECT_EQ(first.ssrcs, (std::vector<uint32_t>{20, 20}));
  EXPECT_TRUE(second.ssrcs.empty());
  receiver.reset();
  EXPECT_FALSE(controller.OnRtpPacket(DemuxPacket(DemuxSpec(20))));
  // Destroying the receiver already took the sink out, so there is nothing left to remove and SSRC
  // 20 is free for the next sink.
  EXPECT_FALSE(controller.RemoveSink(&first));
  EXPECT_TRUE(controller.AddSink(20, &second));
  EXPECT_TRUE(controller.OnRtpPacket(DemuxPacket(DemuxSpec(20))));
  EXPECT_EQ(second.ssrcs, (std::vector<uint32_t>{20}));
}

}  // namespace
