#include "fakes/fake_report_server.h"

#include <utility>

#include "base/packer.h"
#include "fakes/tls_stream_layer.h"

namespace zorva::testing {
namespace {

constexpr size_t kReportHeaderBytes = 18;

bool reportTypeStatesLength(uint8_t type) { return type == 6 || type == 8; }

}  // namespace

bool FakeReportServer::decodePacket(std::span<const uint8_t> frame, Header& header,
                                    std::string& payload) {
  ::commons::unpacker up(frame.data(), frame.size());
  const uint32_t length = up.popLength();
  if (!up.ok() || length != frame.size() || up.remaining() < kReportHeaderBytes) return false;
  header.type = up.popUint8();
  header.qos = up.popUint8();
  header.seq = up.popUint32();
  header.sentTime = up.popUint32();
  header.vendorId = up.popUint32();
  header.channelId = up.popUint32();
  if (reportTypeStatesLength(header.type)) {
    const uint16_t stated = up.popUint16();
    if (!up.ok() || stated != up.remaining()) return false;
  }
  if (!up.ok()) return false;
  const uint8_t* rest = frame.data() + (frame.size() - up.remaining());
  payload.assign(reinterpret_cast<const char*>(rest), up.remaining());
  return true;
}

std::vector<uint8_t> FakeReportServer::ackFrame(const Header& h) {
  ::commons::packer pk;
  pk.pushUint8(h.type);
  pk.pushUint8(h.qos);
  pk.pushUint32(h.seq);
  pk.pushUint32(h.sentTime);
  pk.pushUint32(h.vendorId);
  pk.pushUint32(h.channelId);
  pk.pack();
  return std::vector<uint8_t>(pk.message(), pk.message() + pk.length());
}

FakeReportServer::FakeReportServer() : FakeReportServer(Options{}) {}

FakeReportServer::FakeReportServer(Options options)
    : rng_(options.seed), keepPackets_(options.keepPackets) {
  PacketServer::Options plain;
  plain_ = std::make_unique<PacketServer>(plain);
  plain_->setDefaultHandler([this](const PacketServer::Packet& p) {
    return onPacket(p, p.transport == PacketServer::Transport::kUdp ? Via::kUdp : Via::kTcp);
  });
  if (options.tls) {
    PacketServer::Options secure;
    secure.udp = false;
    secure.tcp_layer =
        tlsServerLayer(options.tlsLeaf.cert.empty() ? testPki().leaf : options.tlsLeaf);
    tls_ = std::make_unique<PacketServer>(secure);
    tls_->setDefaultHandler([this](const PacketServer::Packet& p) { return onPacket(p, Via::kTls); });
  }
  if (options.nyt) {
    // A server of its own behind the sessions, so that what came over the
    // universal transport is told apart from plain TCP.
    PacketServer::Options bridged;
    bridged.udp = false;
    nytBridge_ = std::make_unique<PacketServer>(bridged);
    nytBridge_->setDefaultHandler([this](const PacketServer::Packet& p) { return onPacket(p, Via::kNyt); });
    NytEdgeListener::Options listener;
    listener.edge = nytBridge_.get();
    listener.proofHost = options.nytProofHost;
    listener.seed = static_cast<uint32_t>(options.seed);
    nyt_ = std::make_unique<NytEdgeListener>(listener);
  }
}

uint16_t FakeReportServer::nytPort() const { return nyt_ ? nyt_->port() : 0; }

FakeReportServer::~FakeReportServer() {
  nyt_.reset();
  nytBridge_.reset();
  tls_.reset();
  plain_.reset();
}

std::vector<PacketServer::Reply> FakeReportServer::onPacket(const PacketServer::Packet& p,
                                                            Via via) {
  Received r;
  r.via = via;
  r.connection = p.connection;
  std::lock_guard<std::mutex> lock(mu_);
  if (!decodePacket(p.frame, r.header, r.payload)) {
    ++malformed_;
    return {};
  }
  if (frameObserver_) frameObserver_(p.frame);
  // Both draws are made for every packet, so that a script change does not
  // shift the rest of the seeded sequence.
  const double drop = std::uniform_real_distribution<double>(0, 1)(rng_);
  const auto jitter = std::chrono::milliseconds(
      jitter_.count() > 0 ? std::uniform_int_distribution<int64_t>(0, jitter_.count())(rng_) : 0);
  r.acked = !silent_ && dropSeqs_.count(r.header.seq) == 0 && !(drop < dropShare_);
  if (keepPackets_) packets_.push_back(r);
  if (!r.acked) return {};
  ++acks_;
  return {PacketServer::Reply{ackFrame(r.header), delay_ + jitter}};
}

void FakeReportServer::setFrameObserver(FrameObserver observer) {
  std::lock_guard<std::mutex> lock(mu_);
  frameObserver_ = std::move(observer);
}

void FakeReportServer::dropAcksOf(std::set<uint32_t> seqs) {
  std::lock_guard<std::mutex> lock(mu_);
  dropSeqs_ = std::move(seqs);
}

void FakeReportServer::dropAckShare(double share) {
  std::lock_guard<std::mutex> lock(mu_);
  dropShare_ = share;
}

void FakeReportServer::setSilent(bool silent) {
  std::lock_guard<std::mutex> lock(mu_);
  silent_ = silent;
}

void FakeReportServer::setAckDelay(std::chrono::milliseconds delay,
                                   std::chrono::milliseconds jitter) {
  std::lock_guard<std::mutex> lock(mu_);
  delay_ = delay;
  jitter_ = jitter;
}

void FakeReportServer::closeAll() {
  plain_->closeAllConnections();
  if (tls_) tls_->closeAllConnections();
  if (nytBridge_) nytBridge_->closeAllConnections();
}

std::vector<FakeReportServer::Received> FakeReportServer::packets() const {
  std::lock_guard<std::mutex> lock(mu_);
  return packets_;
}

size_t FakeReportServer::count(uint32_t seq) const {
  std::lock_guard<std::mutex> lock(mu_);
  size_t n = 0;
  for (const auto& r : packets_) n += r.header.seq == seq ? 1 : 0;
  return n;
}

std::set<uint32_t> FakeReportServer::seqs() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::set<uint32_t> out;
  for (const auto& r : packets_) out.insert(r.header.seq);
  return out;
}

size_t FakeReportServer::acksSent() const {
  std::lock_guard<std::mutex> lock(mu_);
  return acks_;
}

size_t FakeReportServer::malformed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return malformed_ + plain_->malformedCount() + (tls_ ? tls_->malformedCount() : 0) +
         (nytBridge_ ? nytBridge_->malformedCount() : 0);
}

int FakeReportServer::connectionsAccepted() const {
  return plain_->connectionsAccepted() + (tls_ ? tls_->connectionsAccepted() : 0) +
         (nytBridge_ ? nytBridge_->connectionsAccepted() : 0);
}

}  // namespace zorva::testing
