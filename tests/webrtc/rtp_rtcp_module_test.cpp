// The RTP/RTCP module on the virtual clock with the main loop held: its
// periodic step (keep-alive packets), NACK sending, key-frame requests and
// CNAMEs against a recording transport; then the whole audio send path
// (module, audio sender, pacer and router) into a loopback UDP socket,
// with Reed-Solomon recovery on the far side and a pcap checked by tshark.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fakes/pcap_writer.h"
#include "fakes/scratch_dir.h"
#include "fakes/tshark_run.h"
#include "webrtc/modules/audio_coding/audio_rsfec/audio_rsfec_decoder.h"
#include "webrtc/modules/pacing/paced_sender.h"
#include "webrtc/modules/pacing/packet_router.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/common_header.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/nack.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/sender_report.h"
#include "webrtc/modules/rtp_rtcp/rtp_packet.h"
#include "webrtc/modules/rtp_rtcp/rtp_rtcp_impl.h"
#include "webrtc/system_wrappers/clock.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace {

// Both fixtures start the virtual clock at this tick and the recording transport subtracts it, so
// recorded times count from the start of the test: a packet sent at tick 302000 is stored as 2000.
constexpr uint64_t kModuleStartTick = 300000;
constexpr uint32_t kModuleSsrc = 0xABCD0001;
constexpr uint32_t kModuleRemoteSsrc = 0xABCD0002;
constexpr int8_t kModulePcmu = 0;
// Must differ from kModulePcmu, because KeepAliveTimes tells keep-alives from media by payload
// type alone.
constexpr int kModuleKeepAlivePt = 20;

// Answers every send with success and keeps copies for the tests to read. Entry i of rtp and entry
// i of rtp_at belong to the same packet, so the two must grow and be cleared together.
class RtpRtcpModuleTransport : public webrtc::Transport {
 public:
  // Raw-byte RTP is accepted but not recorded. Tests that count entries in rtp see only what comes
  // through the RtpPacketToSend overload.
  bool SendRtp(const uint8_t*, size_t, const webrtc::PacketOptions&) override { return true; }
  bool SendRtcp(const uint8_t* data, size_t size) override {
    rtcp.emplace_back(data, data + size);
    return true;
  }
  bool SendRtp(const webrtc::RtpPacketToSend& packet, const webrtc::PacketOptions&) override {
    rtp.push_back(packet);
    rtp_at.push_back(xpal_tick_now() - kModuleStartTick);
    return true;
  }
  std::vector<webrtc::RtpPacketToSend> rtp;
  std::vector<uint64_t> rtp_at;
  std::vector<std::vector<uint8_t>> rtcp;
};

// Keeps only the newest counter. The tests read its fields as running totals, so they compare
// against the sum of everything sent so far in the test.
class RtpRtcpModuleCounterRecorder : public webrtc::RtcpPacketTypeCounterObserver {
 public:
  void RtcpPacketTypesCounterUpdated(uint32_t,
                                     const webrtc::RtcpPacketTypeCounter& counter) override {
    last = counter;
    ++updates;
  }
  webrtc::RtcpPacketTypeCounter last;
  int updates = 0;
};

class RtpRtcpModuleFixture : public testing::Test {
 protected:
  // The virtual clock goes on before the main loop is taken, and TearDown undoes the two in
  // reverse. A failed assertion here skips the test body, but TearDown still runs.
  void SetUp() override {
    xpal_vclock_enable(kModuleStartTick, 1700000000000);
    ASSERT_GT(xpal_main_get(), 0);
  }
  void TearDown() override {
    // The module goes first, while the loop and the clock still exist. The loop is then drained of
    // whatever is left on it before it is released, and the clock is switched off last.
    module.reset();
    xpal_vclock_run_until_idle();
    xpal_main_put();
    xpal_vclock_disable();
  }

  // Builds the module under test; only the keep-alive test passes an interval. A failed ASSERT in
  // a helper like this one leaves the helper, not the test that called it.
  void Make(int64_t keepalive_ms = -1) {
    webrtc::ModuleRtpRtcpImpl::Configuration config;
    config.clock = webrtc::Clock::GetRealTimeClock();
    // The module gets plain pointers to the fixture's transport and counters, so both have to
    // outlive it.
    config.outgoing_transport = &transport;
    config.rtcp_packet_type_counter_observer = &counters;
    config.keepalive_config.timeout_interval_ms = keepalive_ms;
    config.keepalive_config.payload_type = kModuleKeepAlivePt;
    module = std::make_unique<webrtc::ModuleRtpRtcpImpl>(config);
    module->SetSSRC(kModuleSsrc);
    module->SetRemoteSSRC(kModuleRemoteSsrc);
    ASSERT_EQ(0, module->RegisterSendPayload("PCMU", kModulePcmu, 8000, 1, 64000));
  }

  // Tests that look at outgoing RTCP call this after Make. Without it the module is left with RTCP
  // off, which the string feedback test relies on for its first half.
  void EnableRtcp() {
    module->SetRTCPStatus(webrtc::RtcpMode::kCompound);
    ASSERT_EQ(0, module->SetCNAME("module@test.invalid"));
    ASSERT_EQ(0, module->SetSendingStatus(true));
  }

  // Hands one 20-byte frame to the module, stamped with the current virtual time, and drains the
  // loop before returning. A test can therefore look at transport.rtp straight after the call
  // without moving the clock.
  bool SendFrame(uint32_t ts) {
    const uint8_t frame[20] = {1, 2, 3};
    webrtc::CaptureFrameInfo info;
    info.words[1] = webrtc::Clock::GetRealTimeClock()->TimeInMilliseconds();
    const bool ok = module->SendOutgoingData(webrtc::kAudioFrameSpeech, kModulePcmu, ts, info,
                                             frame, sizeof(frame), nullptr, nullptr);
    xpal_vclock_run_until_idle();
    return ok;
  }

  std::vector<uint64_t> KeepAliveTimes() const {
    std::vector<uint64_t> at;
    for (size_t i = 0; i < transport.rtp.size(); ++i) {
      if (transport.rtp[i].PayloadType() == kModuleKeepAlivePt) at.push_back(transport.rtp_at[i]);
    }
    return at;
  }

  // Declared before module, so that even without TearDown's reset the module would be destroyed
  // before the transport and the counters it points to.
  RtpRtcpModuleTransport transport;
  RtpRtcpModuleCounterRecorder counters;
  std::unique_ptr<webrtc::ModuleRtpRtcpImpl> module;
};

using ModuleRtpRtcp = RtpRtcpModuleFixture;

// The wait is a full 1000 ms on a fresh module and again right after a step, with RTCP on and
// media sent in between.
TEST_F(ModuleRtpRtcp, ProcessIsAlwaysASecondAway) {
  Make();
  EXPECT_EQ(1000, module->TimeUntilNextProcess());
  EnableRtcp();
  ASSERT_TRUE(SendFrame(0));
  module->Process();
  EXPECT_EQ(1000, module->TimeUntilNextProcess());
  EXPECT_EQ(1460u, module->MaxRtpPacketSize());
}

// The module steps once a second, and a step sends a keep-alive only if nothing has gone out for
// 2000 ms. Media at 4500 leaves the step at 6000 just 1500 ms after the last packet, so the next
// keep-alive falls on the step at 7000, not at 6500.
TEST_F(ModuleRtpRtcp, KeepAliveEveryTwoSecondsPushedByMedia) {
  Make(2000);
  module->StartProcess();
  // Runs whatever StartProcess has queued while the time is still 0, so that the steps fall on
  // whole seconds.
  xpal_vclock_run_until_idle();
  xpal_vclock_advance(4000);
  EXPECT_EQ((std::vector<uint64_t>{2000, 4000}), KeepAliveTimes());
  xpal_vclock_advance(500);
  ASSERT_TRUE(SendFrame(160));  // media at 4500: the next keep-alive waits for 6500
  // 4000 + 500 + 2499 = 6999, one millisecond short of the step at 7000. The advance by 1 below
  // then shows that this very step sends the packet.
  xpal_vclock_advance(2499);
  EXPECT_EQ(2u, KeepAliveTimes().size());  // 6000 was too early, 6500 has no step
  xpal_vclock_advance(1);
  EXPECT_EQ((std::vector<uint64_t>{2000, 4000, 7000}), KeepAliveTimes());
  for (const auto& p : transport.rtp) {
    if (p.PayloadType() == kModuleKeepAlivePt) {
      EXPECT_EQ(0u, p.payload_size());
    }
  }
  // Keep-alives take the stream's sequence numbers.
  for (size_t i = 1; i < transport.rtp.size(); ++i) {
    // The cast keeps the comparison in 16 bits: after 65535 the sum is 65536 as an int, while the
    // next packet carries 0.
    EXPECT_EQ(static_cast<uint16_t>(transport.rtp[i - 1].SequenceNumber() + 1),
              transport.rtp[i].SequenceNumber());
  }
  module->StopProcess();
}

// nack_packets counts messages and nack_requests counts the sequence numbers in them, so sending
// the same ten numbers twice gives 2 and 20. SendNACK answers 0 even when it holds the list back,
// so only the counters show whether something was sent.
TEST_F(ModuleRtpRtcp, NackListIsResentOnlyWhenAFullListIsDueAndCappedAt253) {
  Make();
  EnableRtcp();
  ASSERT_TRUE(SendFrame(0));
  std::vector<uint16_t> list;
  for (uint16_t s = 100; s < 110; ++s) list.push_back(s);
  ASSERT_EQ(0, module->SendNACK(list.data(), static_cast<uint16_t>(list.size())));
  EXPECT_EQ(10u, counters.last.nack_requests);
  EXPECT_EQ(1u, counters.last.nack_packets);
  EXPECT_EQ(0, module->SendNACK(list.data(), static_cast<uint16_t>(list.size())));
  EXPECT_EQ(1u, counters.last.nack_packets);  // nothing new to ask yet
  xpal_vclock_advance(100);
  EXPECT_EQ(0, module->SendNACK(list.data(), static_cast<uint16_t>(list.size())));
  EXPECT_EQ(1u, counters.last.nack_packets);  // wait of 100 ms not passed
  // The wait must be exceeded, not just reached: at exactly 100 ms the list is still held back, at
  // 101 ms it goes out in full.
  xpal_vclock_advance(1);
  ASSERT_EQ(0, module->SendNACK(list.data(), static_cast<uint16_t>(list.size())));
  EXPECT_EQ(2u, counters.last.nack_packets);
  EXPECT_EQ(20u, counters.last.nack_requests);

  std::vector<uint16_t> long_list;
  // These 300 numbers have not been asked for before, so they go out at once although the last
  // NACK was sent at this same tick. The list is cut to 253 and the call still answers 0, which
  // brings the total to 273.
  for (uint16_t s = 1000; s < 1300; ++s) long_list.push_back(s);
  ASSERT_EQ(0, module->SendNACK(long_list.data(), static_cast<uint16_t>(long_list.size())));
  EXPECT_EQ(20u + 253u, counters.last.nack_requests);
}

// A new module asks for key frames with PLI, and method 1 switches it to FIR. The counters tell
// the two apart, since both requests answer 0.
TEST_F(ModuleRtpRtcp, KeyFrameRequestMethodsAndCnameLimit) {
  Make();
  EnableRtcp();
  ASSERT_TRUE(SendFrame(0));
  EXPECT_EQ(0, module->RequestKeyFrame());  // PLI
  EXPECT_EQ(1u, counters.last.pli_packets);
  EXPECT_EQ(0, module->SetKeyFrameRequestMethod(1));
  EXPECT_EQ(0, module->RequestKeyFrame());
  EXPECT_EQ(1u, counters.last.fir_packets);
  // The setter accepts 2 without complaint; it is the request made afterwards that fails.
  EXPECT_EQ(0, module->SetKeyFrameRequestMethod(2));
  EXPECT_EQ(-1, module->RequestKeyFrame());

  // Fills all 30 places with ids 500 to 529. The next id is refused until one is removed, and
  // removing the same id twice fails the second time.
  for (uint32_t i = 0; i < 30; ++i) {
    ASSERT_EQ(0, module->AddMixedCNAME(500 + i, ("csrc" + std::to_string(i)).c_str()));
  }
  EXPECT_EQ(-1, module->AddMixedCNAME(530, "one-too-many"));
  EXPECT_EQ(0, module->RemoveMixedCNAME(500));
  EXPECT_EQ(-1, module->RemoveMixedCNAME(500));
  EXPECT_EQ(0, module->AddMixedCNAME(530, "fits-now"));
  EXPECT_EQ(-1, module->SetCNAME(nullptr));
}

TEST_F(ModuleRtpRtcp, StringFeedbackOfBothKindsGoesToTheRemoteStream) {
  Make();
  // RTCP off: nothing goes out, and both still answer 0.
  EXPECT_EQ(0, module->SendStringFeedback(1, "off"));
  EXPECT_EQ(0, module->SendStringFeedbackKind4(1, "off"));
  EXPECT_TRUE(transport.rtcp.empty());

  EnableRtcp();
  ASSERT_TRUE(SendFrame(0));
  // Drops any RTCP that the set-up and the first frame brought out, so that only feedback is
  // examined below.
  transport.rtcp.clear();
  struct Case {
    // Both methods share one signature, so a member pointer lets the same byte checks run over
    // each of them.
    int32_t (webrtc::ModuleRtpRtcpImpl::*send)(uint16_t, const std::string&);
    uint16_t value;
    uint8_t kind;
  };
  const Case cases[] = {
      {&webrtc::ModuleRtpRtcpImpl::SendStringFeedback, 0x1234, 8},
      {&webrtc::ModuleRtpRtcpImpl::SendStringFeedbackKind4, 0xBEEF, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    // Cleared for each case, because the checks expect exactly one datagram and read it at index
    // 0.
    transport.rtcp.clear();
    EXPECT_EQ(0, (module.get()->*c.send)(c.value, "hello"));
    ASSERT_EQ(1u, transport.rtcp.size());
    const std::vector<uint8_t>& p = transport.rtcp[0];
    ASSERT_GE(p.size(), 18u);
    EXPECT_EQ(0x80 | 17, p[0]);  // version 2, FMT 17
    // 206 is the RTCP packet type for payload-specific feedback.
    EXPECT_EQ(206, p[1]);
    // Bytes 4 to 7 hold the sender's SSRC and bytes 8 to 11 the media SSRC, most significant byte
    // first. The latter has to name the remote stream, not our own.
    const uint32_t media_ssrc = static_cast<uint32_t>(p[8]) << 24 |
                                static_cast<uint32_t>(p[9]) << 16 |
                                static_cast<uint32_t>(p[10]) << 8 | p[11];
    EXPECT_EQ(kModuleRemoteSsrc, media_ssrc);
    // The value is in network byte order: 0x1234 arrives as 0x12, then 0x34.
    EXPECT_EQ(c.value, static_cast<uint16_t>(p[12] << 8 | p[13]));
    EXPECT_EQ(c.kind, p[14]);
    // A 16-bit length precedes the text, which takes up bytes 17 to 21.
    EXPECT_EQ(5, p[15] << 8 | p[16]);
    EXPECT_EQ("hello", std::string(p.begin() + 17, p.begin() + 22));
  }
}

// Packet storage is switched on, yet a NACK for both sent packets must leave the transport at two.
// The request is still counted in the loss statistics.
TEST_F(ModuleRtpRtcp, AudioNackResendsNothing) {
  Make();
  EnableRtcp();
  module->SetStorePacketsStatus(true, 100);
  ASSERT_TRUE(SendFrame(0));
  ASSERT_TRUE(SendFrame(160));
  ASSERT_EQ(2u, transport.rtp.size());
  const uint16_t first = transport.rtp[0].SequenceNumber();
  webrtc::rtcp::Nack nack;
  // The NACK is built as the far side would send it: its SSRC as sender, ours as the media stream
  // being asked about.
  nack.SetSenderSsrc(kModuleRemoteSsrc);
  nack.SetMediaSsrc(kModuleSsrc);
  // The repeated first number must count once. It and its successor form one loss event of two
  // packets, while 7 stands by itself and counts as a single loss.
  nack.SetPacketIds(std::vector<uint16_t>{first, first, static_cast<uint16_t>(first + 1), 7});
  const rtc::Buffer bytes = nack.Build();
  module->IncomingRtcpPacket(bytes.data(), bytes.size());
  xpal_vclock_run_until_idle();
  // Audio goes out do-not-retransmit: nothing is held to resend.
  EXPECT_EQ(2u, transport.rtp.size());
  uint32_t events = 0, packets = 0, single = 0;
  module->GetPacketLossStats(true, kModuleSsrc, &events, &packets, &single);
  EXPECT_EQ(1u, events);  // first, first + 1
  EXPECT_EQ(2u, packets);
  EXPECT_EQ(1u, single);  // 7
}

TEST_F(ModuleRtpRtcp, RemoteSenderReportIsKeptAndFeedsOurReports) {
  Make();
  uint32_t secs = 0, frac = 0, arrival_secs = 0, arrival_frac = 0, rtp_ts = 0;
  EXPECT_EQ(-1, module->RemoteNTP(&secs, &frac, &arrival_secs, &arrival_frac, &rtp_ts));
  webrtc::rtcp::SenderReport sr;
  sr.SetSenderSsrc(kModuleRemoteSsrc);
  // The upper 32 bits of an NTP time are whole seconds and the lower 32 the fraction. RemoteNTP
  // hands them back as two separate values.
  sr.SetNtp((uint64_t{0x12345678} << 32) | 0x9ABCDEF0);
  sr.SetRtpTimestamp(4242);
  const rtc::Buffer bytes = sr.Build();
  module->IncomingRtcpPacket(bytes.data(), bytes.size());
  ASSERT_EQ(0, module->RemoteNTP(&secs, &frac, &arrival_secs, &arrival_frac, &rtp_ts));
  EXPECT_EQ(0x12345678u, secs);
  EXPECT_EQ(0x9ABCDEF0u, frac);
  EXPECT_EQ(4242u, rtp_ts);
  // The arrival time comes from the module's own clock, so the test asks only that it was filled
  // in.
  EXPECT_NE(0u, arrival_secs);
  // A new remote SSRC forgets it.
  module->SetRemoteSSRC(kModuleRemoteSsrc + 1);
  EXPECT_EQ(-1, module->RemoteNTP(&secs, &frac, &arrival_secs, &arrival_frac, &rtp_ts));
  // RTCP application data has to come in whole 32-bit words, so three bytes are refused.
  const uint8_t odd[3] = {1, 2, 3};
  EXPECT_EQ(-1, module->SetRTCPApplicationSpecificData(2, 0x41424344, odd, sizeof(odd)));
}

// Built by hand instead of through Make, which has no way to set receiver_only. Registering a send
// payload still answers 0; it is the sending itself that is refused.
TEST_F(ModuleRtpRtcp, ReceiveOnlyModuleSendsNoMedia) {
  webrtc::ModuleRtpRtcpImpl::Configuration config;
  config.receiver_only = true;
  config.clock = webrtc::Clock::GetRealTimeClock();
  config.outgoing_transport = &transport;
  module = std::make_unique<webrtc::ModuleRtpRtcpImpl>(config);
  EXPECT_FALSE(module->SendingMedia());
  EXPECT_EQ(0, module->RegisterSendPayload("PCMU", kModulePcmu, 8000, 1, 0));
  EXPECT_FALSE(module->SendOutgoingData(
      webrtc::kAudioFrameSpeech, kModulePcmu, 0, webrtc::CaptureFrameInfo(),
      reinterpret_cast<const uint8_t*>("x"), 1, nullptr, nullptr));
  // An empty packet with a null pointer must be tolerated, and the step after it must still run
  // without producing media.
  module->IncomingRtcpPacket(nullptr, 0);
  module->Process();
  xpal_vclock_run_until_idle();
  EXPECT_TRUE(transport.rtp.empty());
}

// ---- the audio send path into a loopback socket ------------------------------------------

// Sends every RTP and RTCP packet from one loopback UDP socket to another
// and writes each into a pcap.
class SendPathUdpTransport : public webrtc::Transport {
 public:
  // A constructor cannot report failure, so a socket that could not be bound stays at -1 and the
  // caller has to check ok() before use.
  explicit SendPathUdpTransport(const std::string& pcap_path) : pcap_(pcap_path) {
    rx_ = Bind(&rx_port_);
    tx_ = Bind(&tx_port_);
  }
  ~SendPathUdpTransport() override {
    if (rx_ >= 0) close(rx_);
    if (tx_ >= 0) close(tx_);
  }
  bool ok() const { return rx_ >= 0 && tx_ >= 0 && pcap_.ok(); }
  uint16_t rx_port() const { return rx_port_; }

  bool SendRtp(const uint8_t* data, size_t size, const webrtc::PacketOptions&) override {
    return Send(data, size);
  }
  bool SendRtcp(const uint8_t* data, size_t size) override { return Send(data, size); }
  // Sends the packet's complete serialized bytes, header included, so this overload puts the same
  // kind of datagram on the wire as the raw one.
  bool SendRtp(const webrtc::RtpPacketToSend& packet, const webrtc::PacketOptions&) override {
    return Send(packet.data(), packet.size());
  }

  // Every datagram waiting at the receiving socket.
  std::vector<std::vector<uint8_t>> Receive() {
    std::vector<std::vector<uint8_t>> out;
    uint8_t buffer[2048];
    for (;;) {
      // MSG_DONTWAIT makes recv return -1 once the queue is empty, which ends the loop. A blocking
      // call would hang here after the last datagram. An empty datagram returns 0 and is kept as
      // an empty entry.
      const ssize_t n = recv(rx_, buffer, sizeof(buffer), MSG_DONTWAIT);
      if (n < 0) break;
      out.emplace_back(buffer, buffer + n);
    }
    return out;
  }
  // Call this before another program reads the capture.
  bool ClosePcap() { return pcap_.Close(); }

 private:
  // Binds to port 0, so the system picks a free port and runs side by side do not collide;
  // getsockname then tells which one it was. On failure the descriptor is closed and *port is left
  // untouched.
  static int Bind(uint16_t* port) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      close(fd);
      return -1;
    }
    *port = ntohs(addr.sin_port);
    return fd;
  }
  bool Send(const uint8_t* data, size_t size) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(rx_port_);
    // Captured before sending, so the pcap also holds a datagram that sendto then refuses.
    pcap_.AddUdp(tx_port_, rx_port_, {data, size});
    return sendto(tx_, data, size, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) ==
           static_cast<ssize_t>(size);
  }

  fakes::PcapWriter pcap_;
  int rx_ = -1;
  int tx_ = -1;
  uint16_t rx_port_ = 0;
  uint16_t tx_port_ = 0;
};

// Wires the real send path: the module queues packets with the pacer, the pacer calls the router,
// and the router finds the module registered with it, which writes to the UDP transport.
// SendFrames then reads the datagrams back and sorts them into rtp and rtcp.
class AudioRtpSendPathFixture : public testing::Test {
 protected:
  void SetUp() override {
    xpal_vclock_enable(kModuleStartTick, 1700000000000);
    ASSERT_GT(xpal_main_get(), 0);
    udp = std::make_unique<SendPathUdpTransport>(dir.file("send_path.pcap"));
    ASSERT_TRUE(udp->ok());
    // Created before the module, whose configuration takes a plain pointer to the pacer, and tied
    // to the router member, which outlives both.
    pacer = webrtc::createPacedSender(webrtc::Clock::GetRealTimeClock(), &router, nullptr);
    webrtc::ModuleRtpRtcpImpl::Configuration config;
    config.clock = webrtc::Clock::GetRealTimeClock();
    config.outgoing_transport = udp.get();
    config.paced_sender = pacer.get();
    config.transport_sequence_number_allocator = &router;
    module = std::make_unique<webrtc::ModuleRtpRtcpImpl>(config);
    module->SetSSRC(kModuleSsrc);
    module->SetRemoteSSRC(kModuleRemoteSsrc);
    ASSERT_EQ(0, module->RegisterSendPayload("PCMU", kModulePcmu, 8000, 1, 64000));
    ASSERT_EQ(0, module->RegisterSendRtpHeaderExtension(webrtc::kRtpExtensionAudioLevel, 1));
    ASSERT_EQ(
        0, module->RegisterSendRtpHeaderExtension(webrtc::kRtpExtensionTransportSequenceNumber, 3));
    module->SetRTCPStatus(webrtc::RtcpMode::kCompound);
    ASSERT_EQ(0, module->SetCNAME("send-path@test.invalid"));
    router.AddSendRtpModule(module.get(), false);
    // The receiving side's map has to use the same ids as the registrations above, 1 and 3, or
    // ParsedRtp could not find the extensions.
    extensions.RegisterType(1, webrtc::kRtpExtensionAudioLevel);
    extensions.RegisterType(3, webrtc::kRtpExtensionTransportSequenceNumber);
  }
  void TearDown() override {
    // The router must let go of the module before it is destroyed, and the module goes before the
    // pacer it points to. Only then is the loop drained and released.
    router.RemoveSendRtpModule(module.get());
    module.reset();
    pacer.reset();
    xpal_vclock_run_until_idle();
    xpal_main_put();
    xpal_vclock_disable();
  }

  // `count` 20 ms frames of 160 bytes, each frame's bytes from its number.
  void SendFrames(int count) {
    for (int i = 0; i < count; ++i) {
      std::vector<uint8_t> frame(160);
      // Byte b of frame i is (i * 7 + b) modulo 256, so frame 2 starts with 14 and frame 37 with
      // 3. The FEC test works out the same pattern from the timestamp, so change both together.
      for (size_t b = 0; b < frame.size(); ++b) frame[b] = static_cast<uint8_t>(i * 7 + b);
      webrtc::CaptureFrameInfo info;
      info.words[1] = webrtc::Clock::GetRealTimeClock()->TimeInMilliseconds();
      ASSERT_TRUE(module->SendOutgoingData(webrtc::kAudioFrameSpeech, kModulePcmu, 160u * i, info,
                                           frame.data(), frame.size(), nullptr, nullptr));
      // 20 ms matches the 160 timestamp units per frame at 8000 Hz and gives the pacer time to
      // send. Reading the socket after each frame also keeps its receive queue short.
      xpal_vclock_advance(20);
      for (auto& d : udp->Receive()) {
        (webrtc::LooksLikeRtcp(d.data(), d.size()) ? rtcp : rtp).push_back(std::move(d));
      }
    }
  }

  std::vector<webrtc::RtpPacketReceived> ParsedRtp() const {
    std::vector<webrtc::RtpPacketReceived> out;
    for (const auto& d : rtp) {
      webrtc::RtpPacketReceived p(&extensions);
      // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a value.
      // A packet that fails to parse is still added, so indexes keep matching rtp.
      EXPECT_TRUE(p.Parse(d.data(), d.size()));
      out.push_back(p);
    }
    return out;
  }

  // Whether any RTCP datagram holds a packet of `type` (and `fmt` when >= 0).
  bool RtcpHas(uint8_t type, int fmt = -1) const {
    for (const auto& d : rtcp) {
      const uint8_t* p = d.data();
      size_t left = d.size();
      webrtc::rtcp::RtcpCommonHeader header;
      // One datagram can hold several RTCP packets back to back, for example a sender report
      // followed by others. The walk goes from header to header and stops at the end or at the
      // first one that does not parse.
      while (left > 0 && header.Parse(p, left)) {
        if (header.type() == type && (fmt < 0 || header.fmt() == fmt)) return true;
        p += header.packet_size();
        left -= header.packet_size();
      }
    }
    return false;
  }

  // Declared first and so destroyed last, after the transport whose pcap lies in this directory.
  zorva::testing::ScratchDir dir;
  std::unique_ptr<SendPathUdpTransport> udp;
  webrtc::PacketRouter router;
  std::unique_ptr<webrtc::PacedSender> pacer;
  std::unique_ptr<webrtc::ModuleRtpRtcpImpl> module;
  webrtc::RtpHeaderExtensionMap extensions;
  std::vector<std::vector<uint8_t>> rtp;
  std::vector<std::vector<uint8_t>> rtcp;
};

using AudioRtpSendPath = AudioRtpSendPathFixture;

TEST_F(AudioRtpSendPath, HundredFramesReachTheSocketInOrderWithSrNackAndCleanPcap) {
  module->SetAudioLevel(33);
  ASSERT_EQ(0, module->SetSendingStatus(true));
  SendFrames(100);
  const std::vector<webrtc::RtpPacketReceived> packets = ParsedRtp();
  ASSERT_EQ(100u, packets.size());
  for (size_t i = 0; i < packets.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& p = packets[i];
    EXPECT_EQ(kModuleSsrc, p.Ssrc());
    // Only the first packet of the stream carries the marker bit.
    EXPECT_EQ(i == 0, p.Marker());
    // Sequence numbers and timestamps are checked relative to the first packet, because the test
    // does not fix where they start. The cast allows for a wrap past 65535.
    EXPECT_EQ(static_cast<uint16_t>(packets[0].SequenceNumber() + i), p.SequenceNumber());
    EXPECT_EQ(packets[0].Timestamp() + 160u * i, p.Timestamp());
    // Transport sequence numbers start at 1, so the 0 used for a missing extension can never
    // match.
    EXPECT_EQ(i + 1, p.GetTransportSequenceNumber().value_or(0));
    const auto level = p.GetAudioLevel();
    ASSERT_TRUE(level.has_value());
    EXPECT_EQ(33, level->second);
    // Three bytes come before the 160 bytes of the frame, giving 163 in all.
    ASSERT_EQ(3u + 160u, p.payload_size());
    EXPECT_EQ(66, p.payload()[0]);
  }

  const uint16_t nack[] = {packets[3].SequenceNumber(), packets[4].SequenceNumber()};
  ASSERT_EQ(0, module->SendNACK(nack, 2));
  ASSERT_EQ(0, module->SendRTCP(webrtc::kRtcpSr));
  // SendFrames has already read its last datagrams, so the socket is read once more here.
  // Everything found is filed as RTCP without sorting.
  for (auto& d : udp->Receive()) rtcp.push_back(std::move(d));
  EXPECT_TRUE(RtcpHas(200));     // SR
  EXPECT_TRUE(RtcpHas(205, 1));  // generic NACK

  ASSERT_TRUE(udp->ClosePcap());
  // The checks on the received datagrams have already run by now, so without tshark only the
  // reading of the capture is left out.
  if (!fakes::TsharkAvailable())
    GTEST_SKIP() << "tshark is not installed: the pcap check is left out";
  const fakes::TsharkOutput out = fakes::TsharkRun(dir.file("send_path.pcap"), udp->rx_port(),
                                                   {"rtp.seq", "rtcp.pt", "_ws.malformed"});
  ASSERT_TRUE(out.ok) << out.error;
  EXPECT_TRUE(out.expert.empty()) << out.expert.size() << ": "
                                  << (out.expert.empty() ? "" : out.expert[0]);
  size_t rtp_rows = 0;
  for (const auto& row : out.rows) {
    ASSERT_EQ(3u, row.size());
    EXPECT_EQ("", row[2]);
    // Columns follow the order of the requested fields. An RTCP row has no rtp.seq and is not
    // counted, so the total must match the 100 frames.
    if (!row[0].empty()) ++rtp_rows;
  }
  EXPECT_EQ(100u, rtp_rows);
}

// Every two frames give three packets, and any two of the three must be enough to recover both
// frames.
TEST_F(AudioRtpSendPath, LosingOnePacketPerFecGroupLosesNoFrame) {
  module->EnableRsFec(true);
  module->SetAudioFecLevel(0x0103);
  constexpr int kFrames = 40;
  SendFrames(kFrames);
  const std::vector<webrtc::RtpPacketReceived> packets = ParsedRtp();
  // 40 frames / 2 * 3 = 60 packets.
  ASSERT_EQ(kFrames / 2 * 3u, packets.size());

  webrtc::AudioRsfecDecoder decoder;
  std::vector<webrtc::AudioRsfecRecord> restored;
  for (size_t i = 0; i < packets.size(); ++i) {
    const size_t group = i / 3;
    // The lost position moves with the group: packets 0, 4 and 8 go from groups 0, 1 and 2, then
    // packet 9 from group 3. Each of the three positions is thus lost in turn.
    if (i % 3 == group % 3) continue;  // drop a different one of each group
    const auto payload = packets[i].payload();
    decoder.Decode(payload, restored);
  }
  ASSERT_EQ(static_cast<size_t>(kFrames), restored.size());
  std::vector<bool> seen(kFrames, false);
  for (const auto& r : restored) {
    // Turns the timestamp back into a frame number: 480 past the first packet is frame 3. Packet 0
    // is withheld from the decoder but still serves as the base here.
    const uint32_t frame = (r.rtp_timestamp - packets[0].Timestamp()) / 160u;
    // Also guards the index into seen: a timestamp before the base wraps to a huge unsigned number
    // and fails here.
    ASSERT_LT(frame, static_cast<uint32_t>(kFrames));
    seen[frame] = true;
    ASSERT_EQ(3u + 160u, r.payload.size());
    EXPECT_EQ(0x27, r.payload[1]);
    for (size_t b = 0; b < 160; ++b) {
      ASSERT_EQ(static_cast<uint8_t>(frame * 7 + b), r.payload[3 + b]) << "frame " << frame;
    }
  }
  // The size check alone would accept one frame restored twice and another missing; this loop
  // names the missing one.
  for (int f = 0; f < kFrames; ++f) EXPECT_TRUE(seen[f]) << f;
}

}  // namespace
