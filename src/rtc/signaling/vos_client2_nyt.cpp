#include "rtc/signaling/vos_client2_nyt.h"

#include <algorithm>
#include <map>
#include <utility>

#include "base/log/log.h"
#include "base/xpal_wrappers.h"
#include "xpal/xpal.h"
#include "nyt/crypto/cert_holder.h"
#include "nyt/crypto/crypto_context.h"
#include "nyt/media/media_stream_factory.h"
#include "nyt/network/path_handle.h"
#include "nyt/network/path_stats.h"
#include "rtc/signaling/stream_traffic_meter.h"
#include "nyt/network/session.h"
#include "nyt/network/session_builder.h"
#include "nyt/stream/stream_base.h"
#include "transport/nyt/host_platform.h"
#include "transport/nyt/nyt_transport.h"
#include "transport/nyt/path_list_transport.h"
#include "transport/platform_shim.h"

namespace zorva::rtc {

namespace {

namespace znyt = ::zorva::nyt;
namespace tnyt = ::transport::nyt;

class NytStreamAdapter : public VosNytStream {
 public:
  explicit NytStreamAdapter(znyt::StreamBase* stream) : stream_(stream) {}
  uint16_t id() const override { return stream_->GetId(); }
  void setMeter(StreamTrafficMeter* meter) override { meter_ = meter; }
  int writeSlice(const uint8_t* data, size_t length, int o1, int o2, int o3) override {
    znyt::BufferBlock* block = znyt::BufferBlock::CreateFrom(data, static_cast<uint32_t>(length));
    if (block == nullptr) return 4;
    const znyt::BufferSlice slice(block);
    const uint64_t result = znyt::StreamBase::WriteSlice(*stream_, slice, static_cast<uint8_t>(o1),
                                                         static_cast<uint8_t>(o2), static_cast<uint32_t>(o3));
    const int code = static_cast<int>(znyt::WriteResultCode(result));
    if (code == 0 && meter_ != nullptr) meter_->onPacketSent(length, false, false);
    return code;
  }
  void setReader(DataCallback onData) override {
    stream_->SetFrameCallback(
        [onData = std::move(onData)](znyt::BufferSlice& frame) {
          onData(frame.data(), frame.length());
          return true;
        },
        0);
  }
  uint8_t type() const override { return static_cast<uint8_t>(stream_->GetType()); }
  std::string meta() const override {
    const znyt::MetaBytes& m = stream_->GetMeta();
    return std::string(m.begin(), m.end());
  }
  // The library's streams keep their own resend policy: nothing to set.
  void setRetryTimes(uint8_t, bool) override {}
  znyt::StreamBase* native() const override { return stream_; }

 private:
  znyt::StreamBase* stream_;
  StreamTrafficMeter* meter_ = nullptr;
};

class NytPathAdapter : public VosNytPath {
 public:
  explicit NytPathAdapter(std::shared_ptr<znyt::PathHandle> handle) : handle_(std::move(handle)) {}
  ip::sockaddr_t localAddress() const override {
    znyt::PathInterface* p = handle_->target();
    if (p == nullptr) return {};
    const znyt::Endpoint& pub = p->GetLocalPublicAddress();
    if (pub.is_socket_address() && ip::socketAddressLength(pub.socket_address()) != 0) {
      return pub.socket_address();
    }
    return p->GetLocalEndpoint().is_socket_address() ? p->GetLocalEndpoint().socket_address()
                                                     : ip::sockaddr_t{};
  }
  int localKind() const override {
    znyt::PathInterface* p = handle_->target();
    if (p == nullptr) return 0;
    const znyt::Endpoint& pub = p->GetLocalPublicAddress();
    return pub.is_socket_address() && ip::socketAddressLength(pub.socket_address()) != 0 ? 2 : 0;
  }
  ip::sockaddr_t remoteAddress() const override {
    znyt::PathInterface* p = handle_->target();
    if (p == nullptr || !p->GetRemoteEndpoint().is_socket_address()) return {};
    return p->GetRemoteEndpoint().socket_address();
  }
  void setPreference(double preference) override {
    if (znyt::PathInterface* p = handle_->target()) p->SetPreferenceRatios(preference);
  }
  ip::sockaddr_t boundAddress() const override {
    znyt::PathInterface* p = handle_->target();
    if (p == nullptr || !p->GetLocalEndpoint().is_socket_address()) return {};
    return p->GetLocalEndpoint().socket_address();
  }
  const znyt::PathStats* stats() const override {
    znyt::PathInterface* p = handle_->target();
    return p == nullptr ? nullptr : &p->GetStats();
  }
  znyt::PathHandle* handle() const { return handle_.get(); }

 private:
  std::shared_ptr<znyt::PathHandle> handle_;
};

class NytSessionAdapter : public VosNytSession, public znyt::SessionVisitor {
 public:
  NytSessionAdapter(znyt::Session* session, VosNytEvents* events) : session_(session), events_(events) {}
  ~NytSessionAdapter() override {
    *alive_ = false;
    release();
  }

  // Starts the session's callbacks. Called once the client holds the
  // adapter: the library reports a handshake that finished before the
  // session was handed over at this point, and the client must find the
  // session its own by then (it makes its extra paths there).
  void attach() {
    if (session_ != nullptr && events_ != nullptr) session_->SetVisitor(this);
  }
  std::weak_ptr<bool> life() const { return alive_; }

  // ---- VosNytSession
  VosNytStream* openNytStream(uint8_t type, const std::string& meta) override {
    if (session_ == nullptr) return nullptr;
    znyt::StreamBase* s = session_->CreateOutgoingStream(type, znyt::MetaBytes(meta.begin(), meta.end()));
    return s == nullptr ? nullptr : wrap(s);
  }
  void release() override {
    events_ = nullptr;
    if (session_ == nullptr) return;
    session_->SetVisitor(nullptr);
    session_->Release();
    session_ = nullptr;
  }
  VosPathLoss pathLoss() override { return {}; }
  uint64_t smoothedRttUs() override {
    return session_ == nullptr ? 0 : static_cast<uint64_t>(std::max<int64_t>(session_->GetSmoothedRtt(), 0));
  }
  void close(uint16_t code, const std::string& text, int64_t delay) override {
    if (session_ != nullptr) session_->Close(code, text, delay);
  }
  void closeOutgoingStream(uint16_t id, uint16_t code, const std::string& text, uint32_t flags) override {
    if (session_ != nullptr) session_->CloseOutgoingStream(id, code, text, flags);
  }
  std::shared_ptr<VosNytPath> createPath(const ip::sockaddr_t& local, const ip::sockaddr_t& remote) override {
    if (session_ == nullptr) return nullptr;
    std::shared_ptr<znyt::PathHandle> handle = session_->CreatePath(znyt::Endpoint(local), znyt::Endpoint(remote));
    if (!handle) return nullptr;
    return pathFor(handle);
  }
  void updateConfig(const znyt::NytConfig& config) override {
    if (session_ != nullptr) session_->UpdateConfig(config);
  }
  VosPathFigures pathFigures() override {
    VosPathFigures f;
    const znyt::PathStats* s = session_ == nullptr ? nullptr : session_->GetPathStats();
    if (s == nullptr) return f;
    f.ackBitrate = static_cast<uint32_t>(std::max<int64_t>(s->acked_bitrate, 0));
    f.paddingBitrate = static_cast<uint32_t>(std::max<int64_t>(s->padding_sent_bitrate, 0));
    f.loss = s->loss_event_count;
    f.sentBytes = s->bytes_sent;
    return f;
  }
  uint32_t maxPacketSize() override { return session_ == nullptr ? 0 : session_->GetMaxStreamPayload(); }
  ip::sockaddr_t peerAddress() override {
    if (session_ == nullptr) return {};
    const znyt::Endpoint remote = session_->GetRemoteEndpoint();
    return remote.is_socket_address() ? remote.socket_address() : ip::sockaddr_t{};
  }
  znyt::Session* native() override { return session_; }

  // ---- SessionVisitor: each callback hands on and touches nothing after,
  // since the client may give the adapter up inside it.
  void OnIncomingStream(znyt::StreamBase* stream) override {
    if (stream == nullptr || events_ == nullptr) return;
    events_->onIncomingStream(*wrap(stream));
  }
  void OnOutgoingStreamClosed(znyt::StreamBase* stream, uint16_t error, const std::string& detail) override {
    auto it = streams_.find(stream);
    if (it == streams_.end()) return;
    std::unique_ptr<NytStreamAdapter> adapter = std::move(it->second);
    streams_.erase(it);
    if (events_ != nullptr) events_->onOutgoingStreamClosed(*adapter, error, detail);
    // A stream the client still names goes with this turn's end.
    bury(std::move(adapter));
  }
  void OnIncomingStreamClosed(znyt::StreamBase* stream, uint16_t error, const std::string&) override {
    auto it = streams_.find(stream);
    if (it == streams_.end()) return;
    std::unique_ptr<NytStreamAdapter> adapter = std::move(it->second);
    streams_.erase(it);
    if (events_ != nullptr) events_->onIncomingStreamClosed(*adapter, error);
    bury(std::move(adapter));
  }
  void OnSessionClosed(znyt::Session*, uint32_t, uint16_t error, const std::string& detail) override {
    if (events_ != nullptr) events_->onSessionClosed(error, detail);
  }
  void OnPathValidated(znyt::PathHandle* path) override {
    if (events_ == nullptr || path == nullptr) return;
    std::shared_ptr<NytPathAdapter> adapter = findPath(path);
    if (adapter) events_->OnPathValidated(adapter);
  }
  void OnPathClosed(znyt::PathHandle* path, uint32_t, uint16_t, const std::string&) override {
    std::shared_ptr<NytPathAdapter> adapter = findPath(path);
    if (!adapter) return;
    std::erase(paths_, adapter);
    if (events_ != nullptr) events_->OnPathClosed(adapter);
  }
  void OnOneRttHandshakeFinished() override {
    if (events_ != nullptr) events_->OnHandshakeComplete();
  }

 private:
  NytStreamAdapter* wrap(znyt::StreamBase* stream) {
    auto& slot = streams_[stream];
    if (!slot) slot = std::make_unique<NytStreamAdapter>(stream);
    return slot.get();
  }
  std::shared_ptr<NytPathAdapter> pathFor(const std::shared_ptr<znyt::PathHandle>& handle) {
    for (auto& p : paths_) {
      if (p->handle() == handle.get()) return p;
    }
    paths_.push_back(std::make_shared<NytPathAdapter>(handle));
    return paths_.back();
  }
  // The paths this side created are known by handle; the first path and the
  // ones the peer opened are not, and are wrapped without ownership.
  std::shared_ptr<NytPathAdapter> findPath(znyt::PathHandle* path) {
    for (auto& p : paths_) {
      if (p->handle() == path) return p;
    }
    paths_.push_back(std::make_shared<NytPathAdapter>(std::shared_ptr<znyt::PathHandle>(path, [](znyt::PathHandle*) {})));
    return paths_.back();
  }

  znyt::Session* session_;
  VosNytEvents* events_;
  std::map<znyt::StreamBase*, std::unique_ptr<NytStreamAdapter>> streams_;
  // Closed streams' adapters, freed on the next main-queue turn so that a
  // long call does not gather them.
  void bury(std::unique_ptr<NytStreamAdapter> adapter) {
    graveyard_.push_back(std::move(adapter));
    if (graveyard_.size() > 1) return;  // a turn is already asked for
    const int queue = xpal_mpq_main();
    if (queue <= 0) return;
    base::runOnQueue(queue, 0, "VosNyt::bury", [this, life = std::weak_ptr<bool>(alive_)](uint64_t, void*) {
      const std::shared_ptr<bool> alive = life.lock();
      if (alive && *alive) graveyard_.clear();
    });
  }
  std::vector<std::unique_ptr<NytStreamAdapter>> graveyard_;
  std::vector<std::shared_ptr<NytPathAdapter>> paths_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

class NytBuilderAdapter : public VosNytBuilder,
                          public tnyt::PathListObserver,
                          public znyt::SessionBuilderVisitor {
 public:
  NytBuilderAdapter(VosNytEvents& events, znyt::NytConfig config)
      : events_(events), config_(std::move(config)) {}
  ~NytBuilderAdapter() override {
    *alive_ = false;
    if (pathList_ != nullptr) pathList_->ClearOwner();
    if (builder_ != nullptr) {
      builder_->SetVisitor(nullptr);
      builder_->Destroy();
    }
  }

  // False when the paths or the builder could not be made.
  bool open(::transport::TransportFacility* facility, std::shared_ptr<::transport::PlatformShim> shim,
            const VosNytRequest& request, int& nativeHandle) {
    std::vector<tnyt::PathPair> pairs;
    for (const AddressTuple& entry : request.paths) {
      tnyt::PathPair pair;
      pair.local = entry.local;
      pair.remote = entry.remote;
      pair.counting = static_cast<int32_t>(entry.kind);
      pairs.push_back(pair);
    }
    tnyt::PathOptions options;
    options.obfuscator = request.obfuscator;
    opening_ = true;
    tnyt::PathListTransport* list = tnyt::PathListTransport::Create(facility, this, pairs, options);
    if (list == nullptr) {
      opening_ = false;
      return false;
    }
    if (::transport::INetworkTransport* path = list->defaultTransport()) nativeHandle = path->GetNativeHandle();
    std::unique_ptr<znyt::Platform> platform(new tnyt::Platform(std::move(shim)));
    std::unique_ptr<znyt::PacketTransport> transport(list);
    znyt::SessionBuilder* builder =
        znyt::CreateSessionBuilder(platform, transport, &factory_, this, &config_, nullptr,
                                   &znyt::CertHolder::GetInstance(), &serverConfigs_, nullptr, 0);
    opening_ = false;
    if (builder == nullptr) return false;
    platform.release();
    transport.release();
    builder_ = builder;
    pathList_ = list;
    return true;
  }

  // ---- VosNytBuilder
  void connect(const ip::sockaddr_t& remote, const znyt::ConnectOptions& options) override {
    if (builder_ != nullptr) builder_->Connect(znyt::Endpoint(remote), options);
  }

  // ---- PathListObserver
  void OnAllPathsConnected(bool ok) override {
    if (opening_ || builder_ == nullptr) {
      // Paths that came up while the builder was being made: the client
      // hears of it once it holds the builder.
      const int queue = xpal_mpq_main();
      if (queue <= 0) return;
      base::runOnQueue(queue, 0, "VosNyt::ready", [this, ok, alive = alive_](uint64_t, void*) {
        if (*alive && builder_ != nullptr) events_.onTransportReady(ok);
      });
      return;
    }
    events_.onTransportReady(ok);
  }
  void OnAllPathsFailed() override { events_.onTransportError(); }

  // ---- SessionBuilderVisitor
  void OnSessionCreated(std::unique_ptr<znyt::Session>& session, const std::string&) override {
    auto adapter = std::make_unique<NytSessionAdapter>(session.release(), &events_);
    NytSessionAdapter* raw = adapter.get();
    const std::weak_ptr<bool> life = raw->life();
    events_.OnSessionAccepted(std::move(adapter));
    // The client may have given the session up meanwhile (it then stays
    // without callbacks).
    if (const std::shared_ptr<bool> alive = life.lock(); alive && *alive) raw->attach();
  }
  void OnConnectionFailed(const znyt::Endpoint&, uint16_t error, uint64_t) override {
    base::log(base::kLogError, "[mulp] connection to vos failed, error %d", static_cast<int>(error));
  }

 private:
  VosNytEvents& events_;
  znyt::NytConfig config_;
  // The media edge's streams: each stream's meta picks its frame serializer
  // and class (audio packets go out one frame per packet, and so on).
  znyt::MediaStreamFactory factory_;
  tnyt::ServerConfigProvider serverConfigs_;
  znyt::SessionBuilder* builder_ = nullptr;
  tnyt::PathListTransport* pathList_ = nullptr;  // owned by the builder
  bool opening_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

class NytFactoryImpl : public VosNytFactory {
 public:
  NytFactoryImpl(::transport::TransportFacility* facility, std::shared_ptr<::transport::PlatformShim> shim)
      : facility_(facility), shim_(std::move(shim)) {}
  std::unique_ptr<VosNytBuilder> makeBuilder(const VosNytRequest& request, VosNytEvents& events,
                                             int& nativeHandle) override {
    nativeHandle = -1;
    auto builder = std::make_unique<NytBuilderAdapter>(events, request.config);
    if (!builder->open(facility_, shim_, request, nativeHandle)) return nullptr;
    return builder;
  }

 private:
  ::transport::TransportFacility* facility_;
  std::shared_ptr<::transport::PlatformShim> shim_;
};

}  // namespace

std::unique_ptr<VosNytFactory> makeVosNytFactory(::transport::TransportFacility* facility,
                                                 std::shared_ptr<::transport::PlatformShim> shim) {
  return std::make_unique<NytFactoryImpl>(facility, std::move(shim));
}

}  // namespace zorva::rtc
