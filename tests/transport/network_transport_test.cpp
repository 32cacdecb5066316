#include "transport/network_transport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "base/packer.h"
#include "base/packet.h"
#include "transport/obfuscator_settings.h"

namespace transport {
namespace {

using Bytes = std::vector<uint8_t>;

// ---- messages ----------------------------------------------------------------------------

// A message with one byte string after service and uri.
struct Blob : commons::packet {
  Blob() = default;
  Blob(uint16_t service, uint16_t uri, Bytes b) : packet(service, uri), body(std::move(b)) {}
  void marshall(commons::packer& pk) const override {
    packet::marshall(pk);
    pk.pushBytes(body);
  }
  void unmarshall(commons::unpacker& up) override {
    packet::unmarshall(up);
    body = up.popBytes();
  }
  Bytes body;
};

// A message whose fields are raw bytes without a length, so that its frame
// can have any size.
struct RawBody : commons::packet {
  RawBody(uint16_t service, uint16_t uri, size_t size, uint8_t fill)
      : packet(service, uri), size(size), fill(fill) {}
  void marshall(commons::packer& pk) const override {
    packet::marshall(pk);
    const Bytes raw(size, fill);
    pk.pushRaw(raw.data(), raw.size());
  }
  size_t size;
  uint8_t fill;
};

Bytes packed(const commons::packet& p) {
  commons::packer pk;
  p.pack(pk);
  return Bytes(pk.message(), pk.message() + pk.length());
}

Bytes bodyOfSize(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
  return b;
}

// ---- recorder and stream driver ----------------------------------------------------------

struct Seen {
  uint16_t service = 0;
  uint16_t uri = 0;
  uint32_t frameSize = 0;  // the unpacker's size
  uint32_t start = 0;      // its position when handed over
  bool ok = false;         // the Blob read succeeded
  bool rest = false;       // bytes remained after the Blob
  Bytes body;
};

// Records every frame the default splitter hands over and decodes it as a
// Blob (unless decoding is switched off for frames that are not Blobs).
class NetworkRecorder : public INetworkTransportObserver {
 public:
  void OnConnect(INetworkTransport*, bool) override {}
  void OnError(INetworkTransport*, int) override {}
  void OnPacket(INetworkTransport* t, commons::unpacker& up, uint16_t service,
                uint16_t uri) override {
    EXPECT_EQ(t, transport_);
    Seen s;
    s.service = service;
    s.uri = uri;
    s.frameSize = up.size();
    s.start = up.position();
    if (decode_) {
      Blob b;
      b.unmarshall(up);
      s.ok = up.ok();
      s.rest = up.remaining() != 0;
      s.body = std::move(b.body);
      EXPECT_EQ(b.service(), service);
      EXPECT_EQ(b.uri(), uri);
    }
    seen.push_back(std::move(s));
  }

  void setDecode(bool on) { decode_ = on; }
  void setTransport(INetworkTransport* t) { transport_ = t; }
  std::vector<Seen> seen;

 private:
  bool decode_ = true;
  INetworkTransport* transport_ = nullptr;
};

// Offers bytes to an observer the way a stream transport does: whatever the
// observer leaves unconsumed is kept and offered again with the next bytes;
// the observer is called again while it consumes and bytes remain.
class StreamDriver {
 public:
  explicit StreamDriver(INetworkTransportObserver& observer, INetworkTransport* transport = nullptr)
      : observer_(observer), transport_(transport) {}

  void feed(const uint8_t* data, size_t length) {
    held_.insert(held_.end(), data, data + length);
    size_t off = 0;
    while (off < held_.size()) {
      const int r = observer_.OnData(transport_, held_.data() + off, held_.size() - off);
      ASSERT_GE(r, 0);
      ASSERT_LE(static_cast<size_t>(r), held_.size() - off);
      if (r == 0) break;
      off += static_cast<size_t>(r);
    }
    held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(off));
  }
  void feed(const Bytes& b) { feed(b.data(), b.size()); }
  size_t held() const { return held_.size(); }

 private:
  INetworkTransportObserver& observer_;
  INetworkTransport* transport_;
  Bytes held_;
};

// ---- link types --------------------------------------------------------------------------

TEST(LinkTypeTest, NamesAndClassesFollowTheTable) {
  struct Case {
    int type;
    const char* name;
    const char* shortName;
    bool udp;
    bool tcp;
  };
  const Case cases[] = {
      {0, "udp", "udp", true, false},
      {1, "tcp", "tcp", false, true},
      {2, "udp-proxy", "udp-proxy", true, false},
      {3, "udp-tcpproxy", "udp-tcpproxy", true, false},
      {4, "tcp-tcpproxy", "tcp-tcpproxy", false, true},
      {5, "nyt", "nyt", true, false},
      {6, "tcp-httpproxy", "", false, false},
      {7, "tcp-socks5", "", false, false},
      {8, "udp-socks5", "", false, false},
      {9, "unknown", "", false, false},
      {-1, "unknown", "", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_STREQ(linkTypeName(c.type), c.name);
    EXPECT_STREQ(linkTypeShortName(c.type), c.shortName);
    EXPECT_EQ(isUdpLinkType(c.type), c.udp);
    EXPECT_EQ(isTcpLinkType(c.type), c.tcp);
  }
}

// ---- TlsOptions --------------------------------------------------------------------------

TlsOptions filledOptions() {
  TlsOptions o(1);
  o.acceptAnyCertificate = 1;
  o.skipHostCheck = 1;
  o.minVersion = 1;
  o.maxVersion = 1;
  o.serverName = "sni.test";
  o.verifyDomain = "verify.test";
  o.extraVerifyHosts = {"a.test"};
  o.extraRootCertificates = {"-----BEGIN CERTIFICATE-----"};
  o.cipherSuites = {"TLS_AES_128_GCM_SHA256"};
  return o;
}

TEST(TlsOptionsTest, DefaultsMatchThePlainStream) {
  const TlsOptions o;
  EXPECT_EQ(o.mode, 0);
  EXPECT_EQ(o.acceptAnyCertificate, 0);
  EXPECT_EQ(o.skipHostCheck, 0);
  EXPECT_EQ(o.minVersion, 0u);
  EXPECT_EQ(o.maxVersion, 1u);
  EXPECT_EQ(TlsOptions(3).mode, 3);
}

TEST(TlsOptionsTest, MoveEmptiesTheSourceListsAndKeepsItsScalars) {
  for (bool assign : {false, true}) {
    SCOPED_TRACE(assign);
    TlsOptions src = filledOptions();
    const TlsOptions dst = [&] {
      if (!assign) return TlsOptions(std::move(src));
      TlsOptions d;
      d = std::move(src);
      return d;
    }();
    EXPECT_EQ(dst.serverName, "sni.test");
    EXPECT_EQ(dst.verifyDomain, "verify.test");
    EXPECT_THAT(dst.extraVerifyHosts, ::testing::ElementsAre("a.test"));
    EXPECT_EQ(dst.cipherSuites.size(), 1u);
    EXPECT_EQ(dst.extraRootCertificates.size(), 1u);
    EXPECT_EQ(dst.mode, 1);
    // NOLINTBEGIN(bugprone-use-after-move): the moved-from state is the contract.
    EXPECT_TRUE(src.serverName.empty());
    EXPECT_TRUE(src.verifyDomain.empty());
    EXPECT_TRUE(src.extraVerifyHosts.empty());
    EXPECT_TRUE(src.extraRootCertificates.empty());
    EXPECT_TRUE(src.cipherSuites.empty());
    EXPECT_EQ(src.mode, 1);
    EXPECT_EQ(src.acceptAnyCertificate, 1);
    EXPECT_EQ(src.skipHostCheck, 1);
    EXPECT_EQ(src.minVersion, 1u);
    // NOLINTEND(bugprone-use-after-move)
  }
}

TEST(TlsOptionsTest, CopyKeepsTheSource) {
  const TlsOptions src = filledOptions();
  const TlsOptions dst = src;
  EXPECT_EQ(src.serverName, "sni.test");
  EXPECT_EQ(dst.serverName, "sni.test");
  EXPECT_EQ(dst.extraRootCertificates, src.extraRootCertificates);
}

// ---- default OnData ----------------------------------------------------------------------

TEST(FrameSplitterTest, ShortBuffersWaitForMore) {
  NetworkRecorder rec;
  const Bytes frame = packed(Blob(7, 9, {1, 2, 3}));
  for (size_t n = 0; n < frame.size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(rec.OnData(nullptr, frame.data(), n), 0);
  }
  EXPECT_TRUE(rec.seen.empty());
  EXPECT_EQ(rec.OnData(nullptr, nullptr, 10), 0);
}

TEST(FrameSplitterTest, HeaderOnlyMessageIsOneFrame) {
  NetworkRecorder rec;
  rec.setDecode(false);
  const Bytes frame = packed(commons::packet(0x1234, 0xbeef));
  ASSERT_EQ(frame.size(), 6u);
  EXPECT_EQ(rec.OnData(nullptr, frame.data(), frame.size()), 6);
  ASSERT_EQ(rec.seen.size(), 1u);
  EXPECT_EQ(rec.seen[0].service, 0x1234);
  EXPECT_EQ(rec.seen[0].uri, 0xbeef);
  EXPECT_EQ(rec.seen[0].frameSize, 6u);
  // Rewound: the message's own unmarshall reads service and uri again.
  EXPECT_EQ(rec.seen[0].start, 2u);
}

TEST(FrameSplitterTest, MalformedPrefixDiscardsTheBufferWithoutACall) {
  struct Case {
    const char* what;
    Bytes bytes;
  };
  const Case cases[] = {
      {"total 5 in the short form", {5, 0, 1, 0, 2, 9, 9, 9}},
      {"total 0", {0, 0, 1, 2, 3, 4}},
      {"total 2", {2, 0, 0xff, 0xff}},
      {"long form total 6", {0x06, 0x80, 0x00, 1, 0, 2, 0, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NetworkRecorder rec;
    EXPECT_EQ(rec.OnData(nullptr, c.bytes.data(), c.bytes.size()),
              static_cast<int>(c.bytes.size()));
    EXPECT_TRUE(rec.seen.empty());
  }
}

TEST(FrameSplitterTest, TwoFramesInOneBufferAreTakenOneAtATime) {
  NetworkRecorder rec;
  Bytes stream = packed(Blob(1, 2, {0xaa}));
  const size_t first = stream.size();
  const Bytes second = packed(Blob(3, 4, {0xbb, 0xcc}));
  stream.insert(stream.end(), second.begin(), second.end());

  EXPECT_EQ(rec.OnData(nullptr, stream.data(), stream.size()), static_cast<int>(first));
  ASSERT_EQ(rec.seen.size(), 1u);
  // The unpacker ends with its frame, not with the buffer.
  EXPECT_EQ(rec.seen[0].frameSize, first);
  EXPECT_EQ(rec.OnData(nullptr, stream.data() + first, stream.size() - first),
            static_cast<int>(second.size()));
  ASSERT_EQ(rec.seen.size(), 2u);
  EXPECT_EQ(rec.seen[1].body, (Bytes{0xbb, 0xcc}));
}

TEST(FrameSplitterTest, AMessageCannotReadIntoTheNextFrame) {
  // A 10-byte frame whose byte string claims 10 bytes but carries 2; the next
  // frame holds enough bytes to satisfy the claim if the reader could reach
  // them.
  Bytes stream = {10, 0, 5, 0, 6, 0, 10, 0, 0xde, 0xad};
  const Bytes next = packed(Blob(5, 7, bodyOfSize(20, 1)));
  stream.insert(stream.end(), next.begin(), next.end());

  NetworkRecorder rec;
  StreamDriver driver(rec);
  driver.feed(stream);
  ASSERT_EQ(rec.seen.size(), 2u);
  EXPECT_EQ(rec.seen[0].service, 5);
  EXPECT_EQ(rec.seen[0].uri, 6);
  EXPECT_EQ(rec.seen[0].frameSize, 10u);
  EXPECT_FALSE(rec.seen[0].ok);
  EXPECT_TRUE(rec.seen[1].ok);
  EXPECT_EQ(rec.seen[1].uri, 7);
  EXPECT_EQ(rec.seen[1].body, bodyOfSize(20, 1));
}

// The frames of a test stream, with what the recorder should see of each.
struct Expected {
  uint16_t service;
  uint16_t uri;
  uint32_t size;
  Bytes body;  // empty for header-only frames
  bool blob;
};

struct TestStream {
  Bytes bytes;
  std::vector<Expected> frames;

  void addBlob(uint16_t service, uint16_t uri, Bytes body) {
    const Bytes f = packed(Blob(service, uri, body));
    frames.push_back({service, uri, static_cast<uint32_t>(f.size()), std::move(body), true});
    bytes.insert(bytes.end(), f.begin(), f.end());
  }
  void addHeaderOnly(uint16_t service, uint16_t uri) {
    const Bytes f = packed(commons::packet(service, uri));
    frames.push_back({service, uri, 6, {}, false});
    bytes.insert(bytes.end(), f.begin(), f.end());
  }
};

void expectFrames(const NetworkRecorder& rec, const TestStream& s) {
  ASSERT_EQ(rec.seen.size(), s.frames.size());
  for (size_t i = 0; i < s.frames.size(); ++i) {
    SCOPED_TRACE(i);
    const Seen& got = rec.seen[i];
    const Expected& want = s.frames[i];
    EXPECT_EQ(got.service, want.service);
    EXPECT_EQ(got.uri, want.uri);
    EXPECT_EQ(got.frameSize, want.size);
    EXPECT_EQ(got.start, want.size > commons::kMaxShortLength ? 3u : 2u);
    if (want.blob) {
      EXPECT_TRUE(got.ok);
      EXPECT_FALSE(got.rest);
      EXPECT_EQ(got.body, want.body);
    }
  }
}

// Header-only frames are Blobs with a failed read; decode only real Blobs.
class SelectiveRecorder : public NetworkRecorder {
 public:
  explicit SelectiveRecorder(const TestStream& s) : stream_(s) {}
  void OnPacket(INetworkTransport* t, commons::unpacker& up, uint16_t service,
                uint16_t uri) override {
    const size_t i = seen.size();
    setDecode(i < stream_.frames.size() && stream_.frames[i].blob);
    NetworkRecorder::OnPacket(t, up, service, uri);
  }

 private:
  const TestStream& stream_;
};

TestStream smallStream() {
  TestStream s;
  s.addHeaderOnly(1, 1);
  s.addBlob(2, 100, {});
  s.addBlob(3, 200, bodyOfSize(1, 3));
  s.addHeaderOnly(0xffff, 0xffff);
  s.addBlob(4, 300, bodyOfSize(17, 4));
  return s;
}

TEST(FrameSplitterTest, EveryPairOfSplitPointsOfASmallStream) {
  const TestStream s = smallStream();
  const size_t n = s.bytes.size();
  for (size_t a = 0; a <= n; ++a) {
    for (size_t b = a; b <= n; ++b) {
      SCOPED_TRACE(::testing::Message() << "splits " << a << ", " << b);
      SelectiveRecorder rec(s);
      StreamDriver driver(rec);
      driver.feed(s.bytes.data(), a);
      driver.feed(s.bytes.data() + a, b - a);
      driver.feed(s.bytes.data() + b, n - b);
      EXPECT_EQ(driver.held(), 0u);
      expectFrames(rec, s);
      if (::testing::Test::HasFailure()) return;
    }
  }
}

TestStream largeStream() {
  TestStream s;
  s.addBlob(10, 1, bodyOfSize(5, 10));
  // Largest frame with the two-byte prefix: 0x7fff bytes.
  s.addBlob(11, 2, bodyOfSize(commons::kMaxShortLength - 8, 11));
  // Smallest frame with the three-byte prefix: 0x8001 bytes.
  s.addBlob(12, 3, bodyOfSize(commons::kMaxShortLength - 7, 12));
  s.addHeaderOnly(13, 4);
  // A frame of 40000 bytes: bit 15 set in its first prefix word.
  s.addBlob(14, 5, bodyOfSize(40000 - 10, 14));
  s.addBlob(15, 6, bodyOfSize(3, 15));
  return s;
}

TEST(FrameSplitterTest, LongFormFramesSurviveSplitsAtTheirEdges) {
  const TestStream s = largeStream();
  ASSERT_EQ(s.frames[1].size, commons::kMaxShortLength);
  ASSERT_EQ(s.frames[2].size, 0x8001u);
  ASSERT_EQ(s.frames[4].size, 40000u);
  const size_t n = s.bytes.size();
  // Split points: every byte around each frame boundary, and a stride over
  // the bodies.
  std::vector<size_t> splits;
  size_t boundary = 0;
  for (const Expected& f : s.frames) {
    for (size_t d = 0; d <= 10; ++d) {
      if (boundary + d <= n) splits.push_back(boundary + d);
      if (boundary >= d) splits.push_back(boundary - d);
    }
    boundary += f.size;
  }
  for (size_t p = 0; p <= n; p += 997) splits.push_back(p);
  splits.push_back(n);
  for (size_t split : splits) {
    SCOPED_TRACE(split);
    SelectiveRecorder rec(s);
    StreamDriver driver(rec);
    driver.feed(s.bytes.data(), split);
    driver.feed(s.bytes.data() + split, n - split);
    EXPECT_EQ(driver.held(), 0u);
    expectFrames(rec, s);
    if (::testing::Test::HasFailure()) return;
  }
}

TEST(FrameSplitterTest, OneByteAtATime) {
  const TestStream s = largeStream();
  SelectiveRecorder rec(s);
  StreamDriver driver(rec);
  for (uint8_t b : s.bytes) driver.feed(&b, 1);
  EXPECT_EQ(driver.held(), 0u);
  expectFrames(rec, s);
}

TEST(FrameSplitterTest, TheLargestFrameKeepsItsServiceAndUri) {
  const RawBody big(0x4321, 0x8765, commons::kMaxLength - 7, 0x5a);
  const Bytes frame = packed(big);
  ASSERT_EQ(frame.size(), commons::kMaxLength);
  Bytes stream = frame;
  const Bytes tail = packed(Blob(1, 2, {9}));
  stream.insert(stream.end(), tail.begin(), tail.end());

  NetworkRecorder rec;
  rec.setDecode(false);
  StreamDriver driver(rec);
  driver.feed(stream.data(), 2);
  driver.feed(stream.data() + 2, 1000);
  EXPECT_TRUE(rec.seen.empty());
  driver.feed(stream.data() + 1002, commons::kMaxLength - 1002);
  ASSERT_EQ(rec.seen.size(), 1u);
  EXPECT_EQ(rec.seen[0].service, 0x4321);
  EXPECT_EQ(rec.seen[0].uri, 0x8765);
  EXPECT_EQ(rec.seen[0].frameSize, commons::kMaxLength);
  EXPECT_EQ(rec.seen[0].start, 3u);
  rec.setDecode(true);
  driver.feed(stream.data() + commons::kMaxLength, tail.size());
  ASSERT_EQ(rec.seen.size(), 2u);
  EXPECT_EQ(rec.seen[1].body, (Bytes{9}));
  EXPECT_EQ(driver.held(), 0u);
}

TEST(FrameSplitterTest, RandomBytesNeverReadPastTheBuffer) {
  std::mt19937 rng(20240611);
  for (int round = 0; round < 300; ++round) {
    Bytes garbage(rng() % 600);
    for (uint8_t& b : garbage) b = static_cast<uint8_t>(rng());
    // Short totals are common in random bytes; make some frames plausible.
    if (garbage.size() > 2 && round % 3 == 0) {
      garbage[0] = static_cast<uint8_t>(garbage.size() / 2);
      garbage[1] = 0;
    }
    NetworkRecorder rec;
    StreamDriver driver(rec);
    size_t off = 0;
    while (off < garbage.size()) {
      const size_t n = std::min<size_t>(garbage.size() - off, 1 + rng() % 64);
      driver.feed(garbage.data() + off, n);
      off += n;
    }
    for (const Seen& s : rec.seen) {
      EXPECT_GE(s.frameSize, 6u);
      EXPECT_LE(s.frameSize, garbage.size());
    }
    EXPECT_LE(driver.held(), garbage.size());
  }
}

TEST(FrameHeadTest, ReadsBothPrefixFormsAndBoundsThem) {
  struct Case {
    const char* what;
    Bytes bytes;
    FrameHead::Status status;
    uint32_t total;
    uint32_t prefix;
  };
  const Case cases[] = {
      {"empty", {}, FrameHead::kIncomplete, 0, 0},
      {"one byte", {6}, FrameHead::kIncomplete, 0, 0},
      {"long form without its third byte", {0x01, 0x80}, FrameHead::kIncomplete, 0, 0},
      {"short form, header-only", {6, 0, 1, 0, 2, 0}, FrameHead::kComplete, 6, 2},
      {"short form, one byte missing", {7, 0, 1, 0, 2, 0}, FrameHead::kIncomplete, 7, 2},
      {"long form, 0x8001 announced",
       {0x01, 0x80, 0x01, 1, 0, 2, 0},
       FrameHead::kIncomplete,
       0x8001,
       3},
      {"long form, largest", {0xff, 0xff, 0xff}, FrameHead::kIncomplete, 0x7fffff, 3},
      // The third byte holds bits 15..22 whole: its top bit is a length bit.
      {"long form, 0x3fffff", {0xff, 0xff, 0x7f}, FrameHead::kIncomplete, 0x3fffff, 3},
      {"long form, 0x400000", {0x00, 0x80, 0x80}, FrameHead::kIncomplete, 0x400000, 3},
      {"long form, 7 bytes", {0x07, 0x80, 0x00, 1, 0, 2, 0}, FrameHead::kComplete, 7, 3},
      {"short form too short", {5, 0, 1, 0, 2}, FrameHead::kMalformed, 5, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const FrameHead h = readFrameHead(c.bytes);
    EXPECT_EQ(h.status, c.status);
    if (c.status != FrameHead::kIncomplete || c.total != 0) {
      EXPECT_EQ(h.total, c.total);
      EXPECT_EQ(h.prefix, c.prefix);
    }
    if (h.status == FrameHead::kComplete) {
      EXPECT_EQ(h.service, 1);
      EXPECT_EQ(h.uri, 2);
    }
  }
}

// ---- SendPacket through a transport ------------------------------------------------------

// A transport that records what it is asked to send.
class RecordingTransport final : public INetworkTransport {
 public:
  explicit RecordingTransport(bool* released = nullptr) : released_(released) {}

  bool Connect(const ip::sockaddr_t& remote, const ip::sockaddr_t& local) override {
    remote_ = remote;
    local_ = local;
    return true;
  }
  int ConnectWithEarlyData(const ip::sockaddr_t&, std::span<const uint8_t>) override { return 0; }
  void FlagTrafficStats() override {}
  int SendPacket(const commons::packet& p) override { return sendPacketThrough(*this, pk_, p); }
  int SendPacketOnStream(const commons::packet&) override { return 0; }
  int Send(const void* data, size_t length) override {
    const auto* b = static_cast<const uint8_t*>(data);
    sent.emplace_back(b, b + length);
    return 0;
  }
  bool HasEarlyData() const override { return false; }
  void SetIdleTimeout(int) override {}
  bool IsConnected() const override { return true; }
  const ip::sockaddr_t* GetRemoteAddress() const override { return &remote_; }
  const ip::sockaddr_t* GetLocalAddress() const override { return &local_; }
  int GetLinkType() const override { return kLinkTcp; }
  int GetNativeHandle() const override { return -1; }
  void Release() override {
    if (released_) *released_ = true;
    delete this;
  }
  void SetObserver(INetworkTransportObserver*) override {}
  void SetTosPriority(bool) override {}
  std::string GetProxyInfo() const override { return {}; }
  int GetCertVerifyResult() const override { return 0; }
  bool IsWritable() const override { return true; }
  void SetObfuscator(const ObfuscatorSettings&) override {}
  void SetFeatureIds(const std::vector<uint32_t>&) override {}

  std::vector<Bytes> sent;

 private:
  ~RecordingTransport() override = default;
  bool* released_;
  ip::sockaddr_t remote_{};
  ip::sockaddr_t local_{};
  commons::packer pk_;
};

TEST(SendPacketTest, SendsEachMessageWithItsOwnPrefixFormAndSplitsBack) {
  TransportPtr owner(new RecordingTransport);
  auto* t = static_cast<RecordingTransport*>(owner.get());
  const Blob small(1, 2, bodyOfSize(3, 1));
  const Blob longest(3, 4, bodyOfSize(commons::kMaxShortLength - 8, 2));
  const Blob beyond(5, 6, bodyOfSize(commons::kMaxShortLength - 7, 3));
  for (const Blob* b : {&small, &longest, &beyond, &small}) EXPECT_EQ(t->SendPacket(*b), 0);
  ASSERT_EQ(t->sent.size(), 4u);
  EXPECT_EQ(t->sent[0].size(), 2u + 4 + 2 + 3);
  EXPECT_EQ(t->sent[0][0], t->sent[0].size());
  EXPECT_EQ(t->sent[1].size(), commons::kMaxShortLength);
  EXPECT_EQ(t->sent[2].size(), 0x8001u);
  EXPECT_THAT(Bytes(t->sent[2].begin(), t->sent[2].begin() + 3),
              ::testing::ElementsAre(0x01, 0x80, 0x01));
  // The reused packer starts over: the last small message is as the first.
  EXPECT_EQ(t->sent[3], t->sent[0]);

  NetworkRecorder rec;
  rec.setTransport(t);
  StreamDriver driver(rec, t);
  for (const Bytes& b : t->sent) driver.feed(b);
  ASSERT_EQ(rec.seen.size(), 4u);
  EXPECT_EQ(rec.seen[1].service, 3);
  EXPECT_EQ(rec.seen[1].body, longest.body);
  EXPECT_EQ(rec.seen[2].uri, 6);
  EXPECT_EQ(rec.seen[2].body, beyond.body);
}

TEST(SendPacketTest, AMessageBeyondTheLengthFormIsNotSent) {
  TransportPtr owner(new RecordingTransport);
  auto* t = static_cast<RecordingTransport*>(owner.get());
  EXPECT_EQ(t->SendPacket(RawBody(1, 2, commons::kMaxLength - 6, 0)), kSendTooLarge);
  EXPECT_TRUE(t->sent.empty());
  EXPECT_EQ(t->SendPacket(RawBody(1, 2, commons::kMaxLength - 7, 0)), 0);
  ASSERT_EQ(t->sent.size(), 1u);
  EXPECT_EQ(t->sent[0].size(), commons::kMaxLength);
}

TEST(SendPacketTest, TheOwningPointerReleasesTheTransport) {
  bool released = false;
  { TransportPtr owner(new RecordingTransport(&released)); }
  EXPECT_TRUE(released);
}

}  // namespace
}  // namespace transport
