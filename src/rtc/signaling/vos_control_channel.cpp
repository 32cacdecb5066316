/*
 * Runs the control stream of one edge-server connection for a call: it frames and sends requests,
 * cuts incoming bytes into frames and routes each message to the client, the call port or a
 * handler here. Outgoing messages pass through sendPacket, which opens the stream on first use;
 * incoming bytes go from onStreamData through a per-stream buffer to parseFrame and
 * dispatchPacket. Request methods and their response handlers share state such as the last role,
 * the role sequence and the pending token, which decides whether an answer still counts. A session
 * must be bound with setSession before anything can be sent, and most requests also need a
 * completed login. Handlers may reset or end the channel in the middle of a read, so the receive
 * path keeps its own references and touches no member afterwards.
 */
#include "rtc/signaling/vos_control_channel.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "base/leave_resender.h"
#include "base/log/log.h"
#include "base/packer.h"
#include "base/packet.h"
#include "base/xpal_wrappers.h"
#include "rtc/call/call_signals.h"
#include "rtc/network_quality/publish_status_sync.h"
#include "rtc/network_quality/user_stream_status.h"
#include "rtc/signaling/rexfer_stats.h"
#include "rtc/signaling/vos_cipher.h"
#include "rtc/signaling/vos_media_control_messages.h"
#include "rtc/signaling/vos_media_messages.h"
#include "rtc/signaling/vos_session_messages.h"
#include "transport/stream_transport.h"
#include "xpal/xpal.h"

namespace zorva::rtc {

// One incoming control stream: its reassembly buffer, and whether the
// channel still reads it (cleared by reset and by the channel's end, so a
// buffer still draining on the stack stops at its next frame).
struct VosControlChannel::IncomingStream {
  // Shared rather than a plain bool, because the buffer's callback and a running onStreamData hold
  // copies that must stay readable after this record is erased.
  std::shared_ptr<bool> live = std::make_shared<bool>(true);
  // Shared so that onStreamData can keep the buffer alive while its Feed is still running, even
  // when a handler clears the stream map.
  std::shared_ptr<::transport::StreamBuffer> buffer;
};

namespace {

// Least spacing in milliseconds between two activity callbacks, applied in noteActivity.
constexpr uint64_t kActivityIntervalMs = 1000;

// Control packets are framed with the short prefix (2 bytes) up to 0x7fff
// bytes, else the long one (3 bytes); the header behind it is u16 service,
// u16 uri.
constexpr uint32_t kSmallestDispatchedFrame = 7;
// The two u16 fields, service and uri, that follow the length prefix.
constexpr uint32_t kFrameHeaderBytes = 4;

// Unchecked downcast from the generic packet. It holds because each handler is registered with the
// same message type it casts to; changing one side of a registration without the other makes the
// cast undefined behaviour.
template <class T>
const T& as(::commons::packet& m) {
  return static_cast<const T&>(m);
}

// Puts the separator between entries only: {7, 9} with ", " gives "7, 9", and an empty list gives
// an empty string.
std::string joinUids(const std::vector<uint32_t>& uids, const char* separator) {
  std::string out;
  for (size_t i = 0; i < uids.size(); ++i) {
    if (i) out += separator;
    out += std::to_string(uids[i]);
  }
  return out;
}

}  // namespace

// Selects the stream status implementation, applies the configured fallback method, then hooks the
// channel into the call's signals, the client's uri table and the publish status sink. The client,
// statistics and call port are held by reference and must outlive the channel.
VosControlChannel::VosControlChannel(VosControlClient& client, RexferStats& rexferStats,
                                     std::function<void()> activityCallback,
                                     VosControlCallPort& call)
    : client_(client),
      call_(call),
      rexferStats_(rexferStats),
      activityCallback_(std::move(activityCallback)) {
  channelIndex_ = client_.channelIndex();
  // Selects where fallback information comes from. With 2 the status records in option responses
  // are applied; with 1 the level of each downlink entry goes to checkNytRecvStream; other values
  // do neither.
  fallbackReportMethod_ = 2;
  lastLossType_ = 1;
  legacySync_ = call_.readParamBool("rtc.vos_nyt_use_old_sync", false);
  // The status callbacks capture this pointer instead of the channel, so they depend on the
  // lifetime of the call port alone.
  VosControlCallPort* port = &call_;
  if (!legacySync_) {
    streamStatus_ = std::make_unique<UserStreamStatus>(
        call_.maxSubscribedPeers(), [port](const std::string& account) {
          // The uid is filled in for each account; the account text is added only when the call
          // uses string accounts and this one is not itself a uid.
          protocol::VosUserRef ref;
          ref.uid = port->uidForAccount(account);
          if (port->stringUserAccounts() && !port->isUidAccount(account)) ref.account = account;
          return ref;
        });
  } else {
    streamStatus_ = std::make_unique<LegacyStreamSync>(LegacyStreamSyncCall{
        [port] { return port->cid(); }, [port] { return port->localUid(); },
        [port] { return port->logTag(); },
        [port](const std::string& account) { return port->uidForAccount(account); }});
  }
  int32_t method = 0;
  if (call_.configInt32("rtc.remote_fallback_status_report_method", method)) {
    // The cast keeps the bits, so a configured -1 becomes 4294967295, which matches neither 1 nor
    // 2 and turns both report paths off.
    fallbackReportMethod_ = static_cast<uint32_t>(method);
    base::log(base::kLogInfo,
              "%s[vos-ctrl]: TDS value found for remote_fallback_status_report_method : %d",
              tag().c_str(), method);
  }
  // The call receives a raw pointer while the channel keeps ownership, so the destructor has to
  // register null before the object goes away.
  call_.registerStreamStatus(streamStatus_.get());
  if (CallSignals* signals = call_.signals()) {
    signals->syncHighPriorityUserList.connect(
        this, [this](const std::vector<uint32_t>& uids, int level) {
          syncHighPriorityUserList(uids, level);
        });
    signals->setRemoteSubscribeFallbackOption.connect(
        this, [this](int level) { OnSetRemoteSubscribeFallbackOption(static_cast<unsigned>(level)); });
  }
  registerUris();
  if (IControlStatusSink* sink = call_.publishStatusSink()) {
    sink->setLocalUid(call_.localUid());
    sink->setSender([this](const ::commons::packet& packet) { return sendPacket(packet); });
  }
}

// Withdraws what the constructor handed out: the sink's sender, which captures this channel, and
// the raw stream status pointer. Clearing the live flags makes a buffer that is still feeding
// further up the stack return 0 at its next frame instead of calling parseFrame on a destroyed
// object.
VosControlChannel::~VosControlChannel() {
  if (IControlStatusSink* sink = call_.publishStatusSink()) sink->setSender({});
  call_.registerStreamStatus(nullptr);
  for (auto& [id, stream] : streamBuffers_) *stream->live = false;
}

std::string VosControlChannel::tag() const { return call_.logTag(); }

// Ties each message uri to its handler in the client's table. The handlers run synchronously
// inside dispatchPacket and receive a packet reference that is used only during the call, so
// values needed later are copied out.
void VosControlChannel::registerUris() {
  ::commons::UriHandlerTable& table = client_.uriTable();
  table.registerMessage<protocol::VosLoginRes>(protocol::VosLoginRes::kUri, [this](::commons::packet& m, void*, bool) {
    client_.onLoginResponse(as<protocol::VosLoginRes>(m));
  });
  table.registerMessage<protocol::VosEncryptedLoginRes>(
      protocol::VosEncryptedLoginRes::kUri, [this](::commons::packet& m, void*, bool) {
        client_.onEncryptedLoginResponse(as<protocol::VosEncryptedLoginRes>(m));
      });
  table.registerMessage<protocol::VosPong1>(protocol::VosPong1::kUri, [this](::commons::packet& m, void*, bool) {
    onPong1(as<protocol::VosPong1>(m));
  });
  table.registerMessage<protocol::VosClientRoleRes>(
      protocol::VosClientRoleRes::kUri,
      [this](::commons::packet& m, void*, bool) { onClientRoleResponse(as<protocol::VosClientRoleRes>(m)); });
  table.registerMessage<protocol::VosStreamConfigList>(
      protocol::VosStreamConfigList::kUri, [this](::commons::packet& m, void*, bool) {
        call_.updateUsersStreamInfo(as<protocol::VosStreamConfigList>(m));
      });
  table.registerMessage<protocol::VosRenewTokenRes>(
      protocol::VosRenewTokenRes::kUri,
      [this](::commons::packet& m, void*, bool) { onRenewTokenResponse(as<protocol::VosRenewTokenRes>(m)); });
  table.registerMessage<protocol::VosRefreshTicketRes>(
      protocol::VosRefreshTicketRes::kUri, [this](::commons::packet& m, void*, bool) {
        client_.onRefreshTicketResponse(as<protocol::VosRefreshTicketRes>(m));
      });
  table.registerMessage<protocol::VosQualityReport>(
      protocol::VosQualityReport::kUri, [this](::commons::packet& m, void*, bool) {
        CallSignals* signals = call_.signals();
        if (!signals) return;
        rtc::VosQualityReport record;
        // The wire statistics are reduced to a single figure before they reach listeners, which
        // keeps the protocol type out of the signal.
        record.figure = as<protocol::VosQualityReport>(m).stats.figure();
        signals->onVosQualityReport.emit(channelIndex_, record);
      });
  table.registerMessage<protocol::VosUserStatsList>(
      protocol::VosUserStatsList::kUri, [this](::commons::packet& m, void*, bool) {
        CallSignals* signals = call_.signals();
        if (!signals) return;
        rtc::VosUserStatsList record;
        record.figure = as<protocol::VosUserStatsList>(m).stats.figure();
        signals->onVosUserStats.emit(channelIndex_, record);
      });
  table.registerMessage<protocol::VosPeerStatsList>(
      protocol::VosPeerStatsList::kUri, [this](::commons::packet& m, void*, bool) {
        CallSignals* signals = call_.signals();
        if (!signals) return;
        rtc::VosPeerStatsList record;
        // Only word1 of each entry is passed on, in wire order; an empty list is still emitted as
        // an empty record.
        for (const auto& entry : as<protocol::VosPeerStatsList>(m).entries) {
          record.peers.push_back(entry.word1);
        }
        signals->onVosPeerStatsList.emit(channelIndex_, record);
      });
  table.registerMessage<protocol::VosCapabilitySet>(
      protocol::VosCapabilitySet::kUri,
      [this](::commons::packet& m, void*, bool) { client_.onCapabilitySet(as<protocol::VosCapabilitySet>(m)); });
  table.registerMessage<protocol::VosCapabilityAck>(
      protocol::VosCapabilityAck::kUri,
      [this](::commons::packet& m, void*, bool) { client_.onCapabilityAck(as<protocol::VosCapabilityAck>(m)); });
  table.registerMessage<protocol::VosKeyFrameReq>(
      protocol::VosKeyFrameReq::kUri,
      [this](::commons::packet& m, void*, bool) { onKeyFrameRequest(as<protocol::VosKeyFrameReq>(m)); });
  // The client's table gives these two uris to the media transport, which
  // registers first; what arrives on the control stream is this channel's.
  relayUris_ = std::make_unique<::commons::UriHandlerTable>();
  relayUris_->registerMessage<protocol::VosUnicastPacket>(
      protocol::VosUnicastPacket::kUri,
      [this](::commons::packet& m, void*, bool) { onUnicastPacket(as<protocol::VosUnicastPacket>(m)); });
  relayUris_->registerMessage<base::VosBroadcastPacket>(
      base::VosBroadcastPacket::kUri,
      [this](::commons::packet& m, void*, bool) { onBroadcastPacket(m); });
  table.registerMessage<protocol::VosTimeSyncRes>(
      protocol::VosTimeSyncRes::kUri,
      [this](::commons::packet& m, void*, bool) { client_.onTimeSyncResponse(as<protocol::VosTimeSyncRes>(m)); });
  table.registerMessage<protocol::VosSyncRemoteSubscribeFallbackOptionRes>(
      protocol::VosSyncRemoteSubscribeFallbackOptionRes::kUri, [this](::commons::packet& m, void*, bool) {
        OnSyncRemoteSubscribeFallbackOptionRes(as<protocol::VosSyncRemoteSubscribeFallbackOptionRes>(m));
      });
  table.registerMessage<protocol::VosDownlinkInfo>(
      protocol::VosDownlinkInfo::kUri,
      [this](::commons::packet& m, void*, bool) { onDownlinkInfoReceived(as<protocol::VosDownlinkInfo>(m)); });
  table.registerMessage<protocol::VosUsePyxRes>(
      protocol::VosUsePyxRes::kUri,
      [this](::commons::packet& m, void*, bool) { client_.onUsePyxResponse(as<protocol::VosUsePyxRes>(m)); });
  table.registerMessage<protocol::VosRemoteNotify173>(
      protocol::VosRemoteNotify173::kUri,
      [this](::commons::packet& m, void*, bool) {
        // The sink is looked up for each message, so a notification that arrives while there is
        // none is dropped rather than sent through a stale pointer.
        if (IControlStatusSink* sink = call_.publishStatusSink()) {
          sink->onFull(as<protocol::VosRemoteNotify173>(m));
        }
      });
  table.registerMessage<protocol::VosRemoteNotify174>(
      protocol::VosRemoteNotify174::kUri, [this](::commons::packet& m, void*, bool) {
        if (IControlStatusSink* sink = call_.publishStatusSink()) {
          sink->onIncremental(as<protocol::VosRemoteNotify174>(m));
        }
      });
  table.registerMessage<protocol::VosRemoteNotify177>(
      protocol::VosRemoteNotify177::kUri, [this](::commons::packet& m, void*, bool) {
        if (IControlStatusSink* sink = call_.publishStatusSink()) {
          sink->onSubscribeStatus(as<protocol::VosRemoteNotify177>(m));
        }
      });
  table.registerMessage<protocol::VosInstantModeRes>(
      protocol::VosInstantModeRes::kUri, [this](::commons::packet& m, void*, bool) {
        const auto& res = as<protocol::VosInstantModeRes>(m);
        base::log(base::kLogInfo, "%s[vos-ctrl] recv instant mode res, seq = %d, code = %d",
                  tag().c_str(), static_cast<int>(res.seq), static_cast<int>(res.code));
      });
}

// ---- receiving ----------------------------------------------------------------------------

bool VosControlChannel::onIncomingStream(VosControlStream& stream, uint8_t type) {
  // False means the stream was not taken and no reader was installed on it.
  if (type != kControlStreamType) return false;
  const uint16_t id = stream.id();
  // The reader keeps the id and not the stream object; buffers and broken marks are both looked up
  // by that id.
  stream.setReader([this, id](const uint8_t* data, size_t length) { onStreamData(id, data, length); });
  return true;
}

// Feeds received bytes into the reassembly buffer of their stream, creating it on first data. The
// buffer calls parseFrame with what it holds, and a failed Feed bars the stream id until reset()
// clears the mark.
void VosControlChannel::onStreamData(uint16_t streamId, const uint8_t* data, size_t length) {
  if (data == nullptr || length == 0) return;
  // Once framing is lost there is no way to find the next frame boundary, so later bytes of that
  // stream are discarded.
  if (brokenStreams_.count(streamId)) return;
  auto& slot = streamBuffers_[streamId];
  if (!slot) {
    slot = std::make_unique<IncomingStream>();
    // Captured by value: the callback tests this flag before it uses the channel pointer, which
    // may be dangling by then.
    std::shared_ptr<bool> live = slot->live;
    slot->buffer = std::make_shared<::transport::StreamBuffer>(
        [this, live](const uint8_t* d, size_t n) {
          // The channel was reset or ended by a handler of an earlier frame.
          if (!*live) return 0;
          return parseFrame(d, n);
        },
        kStreamBufferLimit);
  }
  // Held here so that a handler that resets or ends the channel does not
  // free the buffer under its own Feed.
  std::shared_ptr<::transport::StreamBuffer> buffer = slot->buffer;
  // Copied before Feed, because afterwards both the slot reference and the channel itself may be
  // gone.
  std::shared_ptr<bool> live = slot->live;
  const bool fed = buffer->Feed(data, length);
  // The order matters: if a handler ended the channel, the false flag returns here before the
  // member maps below are touched.
  if (fed || !*live) return;
  // A frame shorter than its own prefix, or more bytes than the buffer may
  // hold: the stream can never be read on.
  base::log(base::kLogError, "[vos-ctrl] control stream %u broken, %llu bytes held, ignored",
            static_cast<unsigned>(streamId), static_cast<unsigned long long>(buffer->held()));
  *live = false;
  // This also destroys the record behind the slot reference; the local copies keep the buffer and
  // flag valid until the function returns.
  streamBuffers_.erase(streamId);
  brokenStreams_[streamId] = true;
}

// Return value tells the buffer what to do: 0 waits for more bytes, -1 marks the stream as
// unreadable, and a positive number is the count of bytes consumed. The length field covers the
// whole frame, prefix included, so it is compared directly with the bytes held.
int VosControlChannel::parseFrame(const uint8_t* data, size_t size) {
  noteActivity();
  // The third byte may belong to the prefix, so nothing is decided before it has arrived.
  if (size < 3) return 0;
  const uint16_t first = static_cast<uint16_t>(data[0] | (data[1] << 8));
  uint32_t prefix = 2;
  uint32_t length = first;
  // The top bit selects the long form. Bytes 0a 00 give a short prefix and length 10; bytes 00 80
  // 01 give 0 for the low 15 bits plus 1 << 15, so length 32768 with a 3-byte prefix.
  if (first & 0x8000) {
    prefix = 3;
    length = (first & 0x7fffu) | (static_cast<uint32_t>(data[2]) << 15);
  }
  if (length > size) return 0;
  if (length < prefix) return -1;  // consuming it could never move on
  // With the short prefix the 7-byte minimum decides, so a 6-byte frame that holds just a header
  // is skipped as well.
  if (length < kSmallestDispatchedFrame || length < prefix + kFrameHeaderBytes) {
    base::log(base::kLogError, "%s%s%u%s", "[vos-ctrl]", " recv invalid frame len=", length,
              ", will drop this frame");
    // The length is still usable here, so only this frame is dropped and the stream reads on
    // behind it.
    return static_cast<int>(length);
  }
  ::commons::unpacker up(data, length);
  // The unpacker is limited to this frame's length, although the buffer may already hold bytes of
  // the next one.
  uint16_t service = 0;
  uint16_t uri = 0;
  if (up.readHeader(service, uri)) dispatchPacket(service, uri, up);
  // Nothing of the channel is touched after the dispatch: a handler may
  // have ended it.
  return static_cast<int>(length);
}

// Routes one frame by uri. The frame is dispatched even when it arrives before login, after the
// client has been told about it.
void VosControlChannel::dispatchPacket(uint16_t service, uint16_t uri, ::commons::unpacker& up) {
  if (!up.ok()) return;
  // Any other message before login is taken as a sign that the server has already admitted this
  // client, as when the login response is late or lost. The login responses and the pong are
  // exempt, since they can arrive without that being so.
  if (!client_.isLoggedIn() && uri != protocol::VosLoginRes::kUri && uri != protocol::VosEncryptedLoginRes::kUri &&
      uri != protocol::VosPong1::kUri && uri != 0xffff) {
    base::log(base::kLogInfo, "%s[vos-ctrl] vos received packet before login vos res",
              tag().c_str());
    client_.completeJoinOnTraffic();
  }
  // These two must not reach the client's table, where the media transport owns their handlers.
  if (uri == protocol::VosUnicastPacket::kUri || uri == base::VosBroadcastPacket::kUri) {
    relayUris_->dispatch(nullptr, up, service, uri, true);
    return;
  }
  client_.uriTable().dispatch(nullptr, up, service, uri, true);
}

// Called on each parse attempt, so an incomplete frame also counts as a sign of life. The receive
// tick is updated each time, the callback is rate limited.
void VosControlChannel::noteActivity() {
  const uint64_t tick = xpal_tick_now();
  client_.setLastReceiveTick(tick);
  // Strictly less: after a callback at tick 5000 the next tick is 6000, a parse at 5400 or 6000
  // stays silent, and one at 6001 calls again.
  if (activityCallback_ && client_.nextActivityTick() < tick) {
    // Stored before the callback runs, so a parse triggered from inside it does not call it a
    // second time.
    client_.setNextActivityTick(tick + kActivityIntervalMs);
    activityCallback_();
  }
}

// Returns true only for the stream this channel sends on. The null test is needed because
// controlStream_ is null before the first send, and two nulls would otherwise compare equal. A
// later sendPacket opens a new stream unless the client reports the control stream as closed.
bool VosControlChannel::onOutgoingStreamClosed(VosControlStream* stream) {
  if (stream == nullptr || stream != controlStream_) return false;
  controlStream_ = nullptr;
  return true;
}

// ---- sending ------------------------------------------------------------------------------

int VosControlChannel::sendPacket(const ::commons::packet& packet, uint64_t* sentBytes) {
  // Cleared first so that each refusal below reports zero bytes.
  if (sentBytes) *sentBytes = 0;
  if (session_ == nullptr) return kNoStream;
  if (controlStream_ == nullptr) {
    // Keeps a send from reopening a stream that the client considers closed for good.
    if (client_.controlStreamClosed()) return kNoStream;
    controlStream_ = session_->openStream(kControlStreamType, client_.streamMeta());
    if (controlStream_ == nullptr) return kNoStream;
    controlStream_->setMeter(&rexferStats_.controlMeter());
  }
  ::commons::packer pk;
  packet.pack(pk);
  const uint32_t length = pk.length();
  // A frame cut at the slice limit would corrupt every later frame of the
  // stream: such a packet is refused whole.
  if (length == 0 || length > kMaxSliceBytes) return kNoStream;
  // Set before the write, so it holds the framed length even if the write then fails; callers have
  // to check the result before counting it.
  if (sentBytes) *sentBytes = length;
  return controlStream_->writeSlice(pk.message(), length, 0, 4, 0);
}

// Gate for requests that are meaningless before login. They are dropped with kNotLoggedIn and not
// queued, so the caller has to repeat them.
int VosControlChannel::sendIfLoggedIn(const ::commons::packet& packet) {
  if (!client_.isLoggedIn()) return kNotLoggedIn;
  // The write result is narrowed to a signed byte, so a value of 255 comes back as -1.
  return static_cast<int8_t>(sendPacket(packet));
}

// Sends two time sync requests ahead of the ping, then the ping itself with the local stream
// status version and the sent packet counts. The caller supplies the timestamp.
int VosControlChannel::sendPing1(uint64_t ts) {
  if (!client_.isLoggedIn()) return kNotLoggedIn;
  sendTimeSyncReq();
  sendTimeSyncReq();
  protocol::VosPing1 ping;
  ping.cid = call_.cid();
  ping.uid = call_.localUid();
  ping.seq = pingSeq_++;
  ping.sync = streamStatus_->version();
  ping.ts = ts;
  // The counters are cut to 32 bits and start again from 0 after 4294967295 packets.
  ping.optionsA[28] = static_cast<uint32_t>(rexferStats_.audioMeter().sentPackets);
  ping.optionsB[29] = static_cast<uint32_t>(rexferStats_.videoMeter().sentPackets);
  ping.reserved = 0;
  // Recorded whether or not the send below succeeds.
  client_.setLastPingTick(ts);
  base::log(base::kLogDebug, "%s[vos-ctrl] ch%d ping1 (cid:%u, uid:%u, sync:%u): %s,",
            tag().c_str(), static_cast<int>(channelIndex_), ping.cid, ping.uid, ping.sync,
            client_.remoteAddressText().c_str());
  return static_cast<int8_t>(sendPacket(ping));
}

int VosControlChannel::sendTimeSyncReq() {
  if (!client_.isLoggedIn()) return kNotLoggedIn;
  // A request skipped here returns 0, just as one that was sent; only a missing login is reported
  // to the caller.
  if (!call_.timeSynced()) return 0;
  protocol::VosTimeSyncReq req;
  req.cid = call_.cid();
  req.uid = call_.localUid();
  req.originSendTs = xpal_tick_now();
  sendPacket(req);
  return 0;
}

int VosControlChannel::sendUsersStreamInfoReq() {
  if (!client_.isLoggedIn()) return kNotLoggedIn;
  protocol::VosUsersStreamInfoReq req;
  req.cid = call_.cid();
  req.uid = call_.localUid();
  base::log(base::kLogDebug, "%s[vos-ctrl] ch%d usersStreamInfoReq (cid:%u, uid:%u)",
            tag().c_str(), static_cast<int>(channelIndex_), req.cid, req.uid);
  return static_cast<int8_t>(sendPacket(req));
}

void VosControlChannel::renewToken(const std::string& token) {
  // Kept even if the request is dropped for lack of login, because onRenewTokenResponse matches
  // answers by this text. A second renewal replaces it, so a late answer to the first no longer
  // matches.
  renewTokenText_ = token;
  base::log(base::kLogInfo, "%s[vos-ctrl] ch%d send renew token req", tag().c_str(),
            static_cast<int>(channelIndex_));
  // An empty token is logged but still goes to the server.
  if (token.empty()) {
    base::log(base::kLogError, "%s[vos-ctrl] ch%d renewing token is empty", tag().c_str(),
              static_cast<int>(channelIndex_));
  }
  protocol::VosRenewTokenReq req;
  req.cid = call_.cid();
  req.uid = call_.localUid();
  req.token = token;
  sendIfLoggedIn(req);
}

// Returns 0 also when the request was dropped before login. The ticket travels as given, while the
// call's token goes in its encrypted form.
int VosControlChannel::sendRefreshTicketReq(const std::string& ticket) {
  protocol::VosRefreshTicketReq req;
  req.cid = call_.cid();
  req.uid = call_.localUid();
  req.ticket = ticket;
  VosCipher::encrypt(call_.token(), req.cipheredToken);
  sendIfLoggedIn(req);
  return 0;
}

// Asks the server for the role currently stored in the "rtc.client_role" parameter. The role
// itself is not changed here; that happens in onClientRoleResponse once the server grants it.
int VosControlChannel::sendClientRoleReq() {
  if (!client_.isLoggedIn()) return kNotLoggedIn;
  const int32_t role = call_.readParamInt("rtc.client_role", 0);
  // lastRole_ holds the role of the request in flight and 0 when there is none. A repeat is
  // therefore suppressed only until the answer or a reset clears it, and a parameter of 0 on an
  // idle channel sends nothing.
  if (static_cast<uint32_t>(role) == lastRole_) {
    base::log(base::kLogInfo,
              "%s[vos-ctrl] ch%d ignore the same client role request as last. role = %d, secure "
              "token: 0",
              tag().c_str(), static_cast<int>(channelIndex_), role);
    return 0;
  }
  lastRole_ = static_cast<uint32_t>(role);
  // Goes out ahead of the role request on the same stream.
  sendInstantModeReq();
  protocol::VosClientRoleReq req;
  req.cid = call_.cid();
  req.uid = call_.localUid();
  req.ts = static_cast<uint64_t>(xpal_time_ms());
  // Shared with the secure variant, so just the newest request of either kind can be answered.
  req.seq = ++roleSeq_;
  req.role = static_cast<uint16_t>(role);
  req.token = call_.token();
  base::log(base::kLogInfo, "%s[ch%d] change client role by VOS2 (cid:%u, uid:%u, ts:%lu,seq: %d) %d",
            tag().c_str(), static_cast<int>(channelIndex_), req.cid, req.uid,
            static_cast<unsigned long>(req.ts), static_cast<int>(req.seq), role);
  return static_cast<int8_t>(sendPacket(req));
}

int VosControlChannel::sendSecureClientRoleReq(const std::string& secureToken) {
  if (!client_.isLoggedIn()) return kNotLoggedIn;
  const int32_t role = call_.readParamInt("rtc.client_role", 0);
  // Both must match: the same role with a new secure token is a new request and is sent.
  if (static_cast<uint32_t>(role) == lastRole_ && secureToken == lastSecureToken_) {
    base::log(base::kLogInfo,
              "%s[vos-ctrl] ch%d ignore the same client role request as last. role = %d, secure "
              "token: 1",
              tag().c_str(), static_cast<int>(channelIndex_), role);
    return 0;
  }
  lastRole_ = static_cast<uint32_t>(role);
  // Kept beyond the request, because onClientRoleResponse reuses it when the server asks for a
  // repeat.
  lastSecureToken_ = secureToken;
  sendInstantModeReq();
  protocol::VosSecureClientRoleReq req;
  req.cid = call_.cid();
  req.uid = call_.localUid();
  req.ts = static_cast<uint64_t>(xpal_time_ms());
  req.seq = ++roleSeq_;
  req.role = static_cast<uint16_t>(role);
  req.secureToken = secureToken;
  base::log(base::kLogInfo,
            "%s[ch%d] change client role by VOS2 (cid:%u, uid:%u, ts:%lu,seq: %d) %d, secure "
            "token: 1",
            tag().c_str(), static_cast<int>(channelIndex_), req.cid, req.uid,
            static_cast<unsigned long>(req.ts), static_cast<int>(req.seq), role);
  return static_cast<int8_t>(sendPacket(req));
}

// Does nothing unless the audio cache is enabled, and then the sequence number does not advance
// either. There is no login check here: the role senders have made it before calling, and the
// other caller runs on a server answer.
void VosControlChannel::sendInstantModeReq() {
  if (!call_.readParamBool("rtc.enable_audio_cache", false)) return;
  protocol::VosInstantModeReq req;
  req.cid = call_.cid();
  req.uid = call_.localUid();
  req.seq = ++instantModeSeq_;
  req.mode = 1;
  req.period = call_.instantAudioPeriod();
  sendPacket(req);
}

void VosControlChannel::sendUsePyxReq(uint32_t flags) {
  protocol::VosUsePyxReq req;
  req.flags = flags;
  base::log(base::kLogInfo, "%s[vos-ctrl] send use pyx request, flags: %u", tag().c_str(), flags);
  sendIfLoggedIn(req);
}

// The caller chooses the sequence number. The result is 0 even if the message was dropped before
// login.
int VosControlChannel::sendCapabilitySet(uint64_t seq, const std::string& capabilities) {
  protocol::VosCapabilitySet set;
  set.seq = seq;
  set.cid = call_.cid();
  set.uid = call_.localUid();
  set.capabilities = capabilities;
  sendIfLoggedIn(set);
  return 0;
}

int VosControlChannel::sendCapabilityAck(uint64_t seq, uint32_t code) {
  protocol::VosCapabilityAck ack;
  ack.seq = seq;
  ack.cid = call_.cid();
  ack.uid = call_.localUid();
  ack.code = code;
  sendIfLoggedIn(ack);
  return 0;
}

int VosControlChannel::sendPeerMessage(const VosPeerMessageRequest& request) {
  if (!client_.isLoggedIn()) return kNotLoggedIn;
  protocol::VosPeerMessage msg;
  msg.cid = call_.cid();
  msg.uid = call_.localUid();
  msg.peerUid = request.peerUid;
  msg.type = request.type;
  msg.payload = request.payload;
  return static_cast<int8_t>(sendPacket(msg));
}

int VosControlChannel::sendBroadcastPacket(const VosBroadcastRequest& request) {
  if (!client_.isLoggedIn()) return kNotLoggedIn;
  // Role 2 is refused unless the request is forced, or it asks for the audience override and the
  // call permits that. The override flag alone is not enough.
  if (!request.forced && call_.clientRole() == 2 &&
      (!request.audienceOverride || !call_.audienceMayBroadcast())) {
    base::log(base::kLogWarning, "%s[vos] audience should not broadcast stuff", tag().c_str());
    return kAudienceMayNotBroadcast;
  }
  base::VosBroadcastPacket packet;
  packet.channelId = call_.cid();
  packet.userId = call_.localUid();
  packet.sequence = request.seq;
  // Only the low 16 bits go on the wire: a time of 70000 is sent as 4464.
  packet.timestamp = static_cast<uint16_t>(request.time);
  packet.payload = request.payload;
  uint64_t sent = 0;
  const int result = static_cast<int8_t>(sendPacket(packet, &sent));
  // Counted only after a successful write, as the framed length plus 28: a 100-byte frame adds
  // 128.
  if (result == 0 && call_.hasCallStats()) call_.addRelaySent(static_cast<uint32_t>(sent + 28));
  return result;
}

// Packs the given packet completely, with its own length prefix and header, and carries that frame
// as the payload of a relay message. The size limit in sendPacket then applies to the outer frame,
// so an oversized inner packet is refused there.
int VosControlChannel::sendRelayPacket(const ::commons::packet& packet) {
  if (!client_.isLoggedIn()) return kNotLoggedIn;
  ::commons::packer inner;
  packet.pack(inner);
  protocol::VosRelayPacket relay;
  relay.cid = call_.cid();
  relay.uid = call_.localUid();
  // Assigned with an explicit length, because the packed frame may contain zero bytes.
  relay.payload.assign(reinterpret_cast<const char*>(inner.message()), inner.length());
  return static_cast<int8_t>(sendPacket(relay));
}

void VosControlChannel::syncHighPriorityUserList(const std::vector<uint32_t>& uids, int level) {
  protocol::VosOptionSyncReq req;
  req.cid = call_.cid();
  req.uid = call_.localUid();
  // Level and uid list travel in one request; the response handler recognises a VIP answer by
  // finding both options together.
  req.options[protocol::kVosOptionVipFallbackLevel] = std::to_string(static_cast<unsigned>(level));
  req.options[protocol::kVosOptionVipUids] = protocol::packVosVipUids(uids);
  base::log(base::kLogInfo, "%s[vos-ctrl] Sync high priority user list info to nytvos.",
            tag().c_str());
  sendPacket(req);
}

void VosControlChannel::OnSetRemoteSubscribeFallbackOption(unsigned level) {
  protocol::VosOptionSyncReq req;
  req.cid = call_.cid();
  req.uid = call_.localUid();
  // Sent without the VIP options; an answer that contains this option is handled as a plain level
  // change.
  req.options[protocol::kVosOptionFallbackLevel] = std::to_string(level);
  base::log(base::kLogInfo, "%s[vos-ctrl] %s: set new fallback_level %d to nytvos.", tag().c_str(),
            "OnSetRemoteSubscribeFallbackOption", static_cast<int>(level));
  sendPacket(req);
}

// ---- session binding ------------------------------------------------------------------------

void VosControlChannel::setSession(VosControlSession* session) {
  // Must come before the assignment, since reset() clears session_ and drops the stream of the old
  // session.
  reset();
  session_ = session;
  // The new-style status goes out whole on every new session, before the
  // login request.
  if (!legacySync_ && session_ != nullptr) {
    // The sender goes through sendPacket, which refuses without a session, so this has to follow
    // the assignment above. A null session leaves the channel reset and idle.
    streamStatus_->start([this](const ::commons::packet& packet) { return sendPacket(packet); });
  }
}

void VosControlChannel::onJoined() {
  if (legacySync_) {
    // The legacy status waits for the join, unlike the new style, which setSession starts before
    // login.
    streamStatus_->start([this](const ::commons::packet& packet) { return sendPacket(packet); });
  }
  // A table request whose answer was lost with the old link goes out again
  // on the new one.
  if (IControlStatusSink* sink = call_.publishStatusSink()) {
    sink->setSender([this](const ::commons::packet& packet) { return sendPacket(packet); });
  }
}

bool VosControlChannel::streamStatusDocument(std::string& out) {
  return streamStatus_->statusDocument(out);
}

// Returns the channel to its unbound state: senders detached, streams forgotten, no role request
// pending. Sequence numbers are kept, so they go on rising across sessions.
void VosControlChannel::reset() {
  // Replaces the sender with an empty one before the session pointer is dropped.
  streamStatus_->start({});
  // Without this, the same role would be taken as a repeat on the next session and never requested
  // there.
  lastRole_ = 0;
  session_ = nullptr;
  controlStream_ = nullptr;
  // The flags are cleared before the map, so a Feed still on the stack, which holds its buffer
  // through its own reference, stops at the next frame.
  for (auto& [id, stream] : streamBuffers_) *stream->live = false;
  streamBuffers_.clear();
  // A stream id barred on the old session may be used again on the new one.
  brokenStreams_.clear();
}

// ---- answers and notifications --------------------------------------------------------------

void VosControlChannel::onPong1(const protocol::VosPong1& pong) {
  // Checked first so that the address text is not built when debug logging is off.
  if (base::isLogLevelEnabled(base::kLogDebug)) {
    base::log(base::kLogDebug, "%s[vos-ctrl] ch%d pong1 (cid:%u, uid:%u, sync:%u): %s",
              tag().c_str(), static_cast<int>(channelIndex_), pong.cid, pong.uid, pong.sync,
              client_.remoteAddressText().c_str());
  }
  // Values the server reports per user are stored in the call before the link figures are
  // computed.
  for (const auto& [uid, value] : pong.userValues) call_.setPeerValue(uid, value);
  LinkStatsRecord record;
  // Without a session the record keeps its default values and is still published.
  if (session_ != nullptr) {
    const VosPathLoss loss = session_->pathLoss();
    // Microseconds to whole milliseconds, rounded down: 45600 becomes 45.
    record.rtt = static_cast<uint32_t>(session_->smoothedRttUs() / 1000);
    // A fraction becomes a truncated percentage: 0.057 gives 5. An unknown loss is reported as 0,
    // the same as no loss.
    record.uplinkLoss = loss.hasUplinkLoss ? static_cast<int32_t>(loss.uplinkLoss * 100.0) : 0;
    record.lossType = loss.lossType;
    record.downlinkLoss =
        loss.hasDownlinkLoss ? static_cast<int32_t>(loss.downlinkLoss * 100.0) : 0;
  }
  if (record.lossType != lastLossType_) {
    base::log(base::kLogInfo,
              "%s[vos-ctrl] loss type changed, lastLossType %d, currentLossType %d, uplinkLoss %d ",
              tag().c_str(), lastLossType_, record.lossType, record.uplinkLoss);
    lastLossType_ = record.lossType;
  }
  call_.updateRtt(record.rtt);
  call_.refreshMinRtt();
  // Receives the record by pointer before it is emitted, so anything written to it there also
  // reaches the listeners.
  rexferStats_.onPong(pong, &record);
  if (CallSignals* signals = call_.signals()) signals->onVosLinkStats.emit(channelIndex_, record);
}

void VosControlChannel::onClientRoleResponse(const protocol::VosClientRoleRes& res) {
  base::log(base::kLogInfo,
            "%s[vos-ctrl] ch%d client role res code: %d, seq: %u, role: %d, latest_seq: %u",
            tag().c_str(), static_cast<int>(channelIndex_), static_cast<int>(res.code),
            static_cast<unsigned>(res.seq), static_cast<int>(res.role),
            static_cast<unsigned>(roleSeq_));
  // An answer to an older request is ignored: with roleSeq_ at 5, a response to 4 changes nothing
  // and the newer request stays pending.
  if (res.seq != roleSeq_) return;
  // Has to happen before the repeat below; otherwise the send methods would see the same role as
  // still pending and suppress it.
  lastRole_ = 0;
  // Only the two roles exist: a grant of anything else cannot be taken.
  const bool granted = res.code == 0 && (res.role == 1 || res.role == 2);
  if (granted) {
    call_.setClientRole(res.role);
    return;
  }
  // The server wants the request again. The repeat reads the role parameter afresh and takes a new
  // sequence number, so the current answer cannot match it.
  if (res.code == 9) {
    if (call_.readParamBool("rtc.enable_secure_token_validation", false)) {
      sendSecureClientRoleReq(lastSecureToken_);
    } else {
      sendClientRoleReq();
    }
    return;
  }
  // Reached for any other error code, and also for code 0 with a role other than 1 or 2.
  sendInstantModeReq();
  const int32_t role = call_.clientRole();
  // Listeners get reason 1 for code 24 and 2 for the rest, together with the role still in force,
  // since setClientRole was not called.
  call_.notifyClientRoleChangeFailed(res.code == 24 ? 1 : 2, role);
  call_.postEngineError(119);
  // Puts the parameter back to the role in force, so that the next request does not ask again for
  // the refused one.
  call_.writeParamUint("rtc.client_role", static_cast<uint32_t>(role));
}

void VosControlChannel::onRenewTokenResponse(const protocol::VosRenewTokenRes& res) {
  base::log(base::kLogInfo, "%s[vos-ctrl] ch%d renew token response %d", tag().c_str(),
            static_cast<int>(channelIndex_), static_cast<int>(res.code));
  // The response is matched by token text. Only a match reports the result code, whether it means
  // success or failure.
  if (res.token == renewTokenText_) {
    if (CallSignals* signals = call_.signals()) {
      signals->renewTokenResult.emit(static_cast<int>(res.code));
    }
    return;
  }
  // The token is masked so that its full text does not appear in the log.
  base::log(base::kLogError, "%s[vos-ctrl] ch%d response token is not the renew one %s",
            tag().c_str(), static_cast<int>(channelIndex_), base::maskString(res.token).c_str());
}

void VosControlChannel::OnSyncRemoteSubscribeFallbackOptionRes(
    const protocol::VosSyncRemoteSubscribeFallbackOptionRes& res) {
  if (res.code != 0) {
    base::log(base::kLogError, "%s[vos-ctrl] sync remote fallback option with error: %u",
              tag().c_str(), static_cast<unsigned>(res.code));
    return;
  }
  const auto& options = res.options;
  // Returns a pointer into the response's own map, or null when the option is absent, so an absent
  // option can be told from an empty one. The pointers are valid while res is.
  auto option = [&](uint32_t key) -> const std::string* {
    auto it = options.find(key);
    return it == options.end() ? nullptr : &it->second;
  };
  const std::string* level = option(protocol::kVosOptionFallbackLevel);
  const std::string* vips = option(protocol::kVosOptionVipUids);
  const std::string* vipLevel = option(protocol::kVosOptionVipFallbackLevel);
  const std::string* status = option(protocol::kVosOptionFallbackStatus);
  // The options present tell which kind of message this is, tested in this order: a plain level, a
  // VIP list with its level, or otherwise a status report.
  if (level != nullptr) {
    base::log(base::kLogInfo, "%s[vos-ctrl] sync remote fallback option success. level: %d",
              tag().c_str(), std::atoi(level->c_str()));
  } else if (vips != nullptr && vipLevel != nullptr) {
    std::vector<uint32_t> uids;
    // A list that cannot be decoded ends the handling here, without telling listeners of an
    // update.
    if (!protocol::unpackVosVipUids(*vips, uids)) return;
    std::string text;
    for (uint32_t uid : uids) text += std::to_string(uid) + " ";
    base::log(base::kLogInfo,
              "%s[vos-ctrl] sync vip info to nytvos success. vip_fallback_level: %d, uid: %s",
              tag().c_str(), std::atoi(vipLevel->c_str()), text.c_str());
  } else {
    if (status != nullptr && !status->empty() && fallbackReportMethod_ == 2) {
      std::vector<protocol::FallbackStatusRecord> records;
      // Nothing is applied unless the whole record list decodes.
      if (!protocol::unpackFallbackStatusRecords(*status, records)) return;
      CallSignals* signals = call_.signals();
      for (const auto& r : records) {
        if (signals) {
          signals->remoteFallbackStatus.emit(r.peer, r.src, r.dst, static_cast<int>(r.reason),
                                             static_cast<int>(r.isVip));
          // A negative stream number counts as fallen back. From -1 to 0 emits false (recovered),
          // from 0 to -1 emits true, and a change between two streams such as 0 to 2 emits
          // neither.
          if (r.src < 0 && r.dst >= 0) signals->onPeerStreamFallback.emit(r.peer, false);
          if (r.src >= 0 && r.dst < 0) signals->onPeerStreamFallback.emit(r.peer, true);
        }
        // A destination of -1 gives mode 1, 0 to 2 give mode 2, and anything else, such as -2 or
        // 3, gives mode 4. It is set even when the call has no signals.
        const int mode = r.dst == -1 ? 1 : (r.dst >= 0 && r.dst <= 2) ? 2 : 4;
        call_.setFallbackMode(r.peer, mode);
        base::log(base::kLogInfo,
                  "%s[vos-ctrl] fallback status: peer %u, is_vip %d, src %d, dst %d, reason %d",
                  tag().c_str(), r.peer, static_cast<int>(r.isVip), r.src, r.dst,
                  static_cast<int>(r.reason));
      }
    }
    // A status report without VIP options changes no settings, so the update below is skipped.
    if (vips == nullptr && vipLevel == nullptr) return;
  }
  // Listeners receive the values the call holds now, not those echoed in the response.
  const int32_t nonVip = call_.nonVipFallbackOption();
  const int32_t vip = call_.vipFallbackOption();
  const std::string joined = joinUids(call_.highPriorityUids(), ", ");
  if (CallSignals* signals = call_.signals()) {
    signals->fallbackOptionsUpdated.emit(nonVip, vip, joined);
  }
  base::log(base::kLogInfo,
            "%s[vos-ctrl] %s: update fallback option: nonVipFallbackOption: %d, "
            "vipFallbackOption: %d, vips: %s.",
            tag().c_str(), "OnSyncRemoteSubscribeFallbackOptionRes", nonVip, vip,
            joined.empty() ? "none" : joined.c_str());
}

void VosControlChannel::onDownlinkInfoReceived(const protocol::VosDownlinkInfo& info) {
  // Reused from frame to frame so that its entries and strings keep their
  // storage; the receivers see it only during the call.
  DownlinkInfoSummary& summary = downlinkSummary_;
  summary.queuingMs = info.queuingMs;
  summary.bandwidthBps = info.bandwidthEstimation * 1000;
  // A max level of 0 has no levels below it; the count must not wrap.
  summary.levelCount = info.maxLevel > 0 ? info.maxLevel - 1u : 0u;
  // Makes one entry per user; the loop below fills them in the key order of the map.
  summary.entries.resize(info.users.size());
  // Entries carry over from the previous message, so each is cleared first. A level that fits
  // neither range below would otherwise show old figures.
  for (DownlinkUserEntry& entry : summary.entries) {
    entry.account.clear();
    entry.adjustable = 0;
    entry.steps = 0;
    entry.expectedBitrateBps = -1;
  }
  summary.entryCount = static_cast<uint32_t>(info.users.size());
  maxDownlinkLevel_ = info.maxLevel;
  const int L = info.maxLevel;
  uint32_t index = 0;
  for (const auto& [uid, user] : info.users) {
    DownlinkUserEntry& entry = summary.entries[index];
    entry.account.assign(call_.userAccountByUid(uid));
    // Scaled by 1000 in unsigned arithmetic before the cast: 2500 becomes 2500000.
    entry.expectedBitrateBps = static_cast<int32_t>(user.expectedBitrate * 1000u);
    const int c = user.currentLevel;
    // The top three levels, L - 2 to L, are not adjustable and are counted separately. With L = 5,
    // levels 0, 1 and 2 are adjustable with 2, 1 and 0 steps; levels 3, 4 and 5 are not, with 2, 1
    // and 0 steps. A level above L keeps the cleared values.
    if (c >= 0 && c < L - 2) {
      entry.adjustable = 1;
      entry.steps = static_cast<uint32_t>(L - 3 - c) % 256u;
    } else if (c >= L - 2 && c <= L) {
      entry.adjustable = 0;
      entry.steps = static_cast<uint32_t>(L - c) % 256u;
    }
    if (base::isLogLevelEnabled(base::kLogDebug)) {
      base::log(base::kLogDebug,
              "%s[downlink info] index=%u, uid=%s, bandwidth_estimation=%u, queuing_ms=%u, "
              "expected_bitrate=%d, max_level=%u, cur_level=%d",
              tag().c_str(), index, entry.account.c_str(), info.bandwidthEstimation,
              info.queuingMs, entry.expectedBitrateBps, static_cast<unsigned>(info.maxLevel), c);
    }
    // Passes the raw level, not the derived step count, and only when method 1 is configured.
    if (fallbackReportMethod_ == 1) call_.checkNytRecvStream(uid, c);
    ++index;
  }
  // Called once, after all entries are filled, also for a message without users.
  call_.downlinkInfo(summary);
}

void VosControlChannel::onKeyFrameRequest(const protocol::VosKeyFrameReq& req) {
  // Requests addressed to another uid are ignored.
  if (req.toUid != call_.localUid()) return;
  base::log(base::kLogDebug, "%s[vos-ctrl] ch%d receive key frame request from user %u to %u",
            tag().c_str(), static_cast<int>(channelIndex_), req.fromUid, req.toUid);
  call_.requestKeyFrame(req.fromUid, req.stream);
}

void VosControlChannel::onUnicastPacket(const protocol::VosUnicastPacket& packet) {
  // A packet without a sender uid is dropped before it is counted or delivered.
  if (packet.uid == 0) return;
  if (call_.hasCallStats()) call_.addRelayReceived(call_.lastReceivedPacketSize());
  VosRelayedPacket record;
  record.senderUid = packet.uid;
  record.payload = packet.payload;
  record.channelIndex = channelIndex_;
  call_.onRecvUnicastPacket(record);
}

void VosControlChannel::onBroadcastPacket(const ::commons::packet& message) {
  // Valid because relayUris_ registers this handler for base::VosBroadcastPacket and nothing else
  // calls it with another type.
  const auto& packet = static_cast<const base::VosBroadcastPacket&>(message);
  if (packet.userId == 0) return;
  if (call_.hasCallStats()) call_.addRelayReceived(call_.lastReceivedPacketSize());
  VosRelayedPacket record;
  record.senderUid = packet.userId;
  record.payload = packet.payload;
  record.seq = packet.sequence;
  // The sender's time as it travelled, which sendBroadcastPacket has cut to 16 bits.
  record.time = packet.timestamp;
  record.channelIndex = channelIndex_;
  // noteActivity set this tick at the start of parsing this same frame, so it is the frame's own
  // receive time.
  record.receiveTick = client_.lastReceiveTick();
  record.kind = 2;
  call_.onRecvBroadcastPacket(record);
}

}  // namespace zorva::rtc
