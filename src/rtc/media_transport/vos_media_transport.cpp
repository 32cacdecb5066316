/*
 * Carries a call's signalling, messages and media streams over one session. Incoming streams are
 * registered by user and given callbacks: signalling frames are unpacked and dispatched through
 * the owner's uri table, while media frames go to the audio side, the statistics and the call.
 * Outgoing packets are packed into one shared buffer and written to a reliable or a default
 * stream, opened on first use. The session pointer comes from attachSession and is dropped by
 * reset, which must run while the old session can still be looked into. Callbacks may destroy the
 * transport, so code that goes on after one checks a shared alive flag first.
 */
#include "rtc/media_transport/vos_media_transport.h"

#include <algorithm>
#include <span>
#include <utility>

#include "base/leave_resender.h"
#include "base/log/log.h"
#include "base/packet.h"
#include "base/xpal_wrappers.h"
#include "nyt/base/buffer.h"
#include "nyt/media/media_stream_meta.h"
#include "nyt/network/path_stats.h"
#include "nyt/network/session.h"
#include "nyt/stream/stream_base.h"
#include "rtc/call/call_signals.h"
#include "rtc/signaling/rexfer_stats.h"
#include "rtc/signaling/vos_cipher.h"
#include "xpal/xpal.h"

namespace zorva::rtc {
namespace {

constexpr const char* kVmt = "[VMT]";
// Uris that may arrive before the join without completing it.
constexpr uint16_t kUriJoinNeutral1 = 72;
constexpr uint16_t kUriJoinNeutral2 = 75;
constexpr uint16_t kUriJoinNeutral3 = 0xFFFF;
// Bytes the server adds to a relayed unicast or broadcast.
constexpr uint64_t kRelayOverheadBytes = 28;

// The stream id and user an incoming media stream belongs to; false when
// its description does not parse.
bool vmtStreamUser(const nyt::StreamBase& stream, uint32_t& uid) {
  nyt::MediaStreamMeta meta;
  const nyt::MetaBytes& bytes = stream.GetMeta();
  if (!meta.Parse(bytes.data(), bytes.size())) return false;
  uid = meta.user_id();
  return true;
}

// Wider than what acceptIncomingStream takes as audio: kVosAudioStream counts here too, though an
// incoming stream of that type is refused there.
bool vmtIsAudioType(uint16_t type) {
  return type == kVosAudioStream || type == kVosAudio3Stream || type == kVosAudioEndpointStream;
}

bool vmtIsFecVideoType(uint16_t type) {
  return type == kVosFecVideoStream || type == kVosFecFlaggedVideoStream;
}

}  // namespace

// The audio side's view of the transport's session: streams by id, looked
// up at each use, so that a stream the session already closed is skipped.
// Stream options the audio side keeps (frame parameters, block FEC) are held
// here per stream: the library's streams take no application options.
class VosMediaTransport::AudioSession : public AudioStreamSession {
 public:
  // Holds the transport rather than its session, so that a reset or a newly attached session takes
  // effect at the next call.
  explicit AudioSession(VosMediaTransport& transport) : transport_(transport) {}

  // Returns the new stream's id, or 0 when there is no session or the stream cannot be opened. The
  // current audio stream becomes the retiring one only after the new one exists, so a failed
  // attempt leaves both pointers as they were.
  uint64_t createOutgoingStream(uint16_t type, const std::vector<uint8_t>& meta) override {
    nyt::Session* session = transport_.session_;
    if (session == nullptr) return 0;
    nyt::StreamBase* stream = session->CreateOutgoingStream(type, nyt::MetaBytes(meta.begin(), meta.end()));
    if (stream == nullptr) return 0;
    transport_.retiringAudioStream_ = transport_.audioStream_;
    transport_.audioStream_ = stream;
    return stream->GetId();
  }
  int writeStream(uint64_t id, std::span<const uint8_t> bytes, int option) override {
    nyt::Stream* stream = find(id);
    if (stream == nullptr) return kVosSendNoStream;
    // An empty or oversized frame gives the same code as a missing stream, so the caller cannot
    // tell these cases apart by the result.
    if (bytes.empty() || bytes.size() > kMaxFrameBytes) return kVosSendNoStream;
    nyt::BufferBlock* block = nyt::BufferBlock::CreateFrom(bytes.data(), static_cast<uint32_t>(bytes.size()));
    if (block == nullptr) return kVosSendNoStream;
    nyt::BufferChain chain{nyt::BufferSlice(block)};
    const uint64_t result = stream->Write(std::move(chain), static_cast<uint8_t>(option), 0, 0);
    return static_cast<int>(nyt::WriteResultCode(result));
  }
  void closeOutgoingStream(uint64_t id) override {
    // The options go first and without regard to the session, so that they are dropped even when
    // no session is left to close the stream on.
    options_.erase(id);
    if (nyt::Session* session = transport_.session_) {
      session->CloseOutgoingStream(static_cast<uint16_t>(id), 0, "", 257);
    }
  }
  void closeIncomingStream(uint64_t id) override {
    if (nyt::Session* session = transport_.session_) {
      session->CloseIncomingStream(static_cast<uint16_t>(id), 0, "", 257);
    }
  }
  void setRetransmissionLimit(uint64_t id, int limit) override {
    // The stream's own writer takes the limit.
    if (nyt::Stream* stream = find(id)) {
      // The stream takes the limit as one byte, so it is clamped before the cast: 300 becomes 255
      // and -1 becomes 0, where a bare cast would give 44 and 255.
      stream->SetMaxRetransmitTimes(static_cast<uint8_t>(std::clamp(limit, 0, 255)), true);
    }
  }
  int setLocalOption(uint64_t id, uint8_t index, std::span<const uint8_t> value) override {
    // Options are stored only for a stream the session still knows, which keeps a late call from
    // creating an entry for a closed id.
    if (find(id) == nullptr) return kVosSendNoStream;
    options_[id][index].assign(value.begin(), value.end());
    return 0;
  }
  // On false `value` is left untouched. The lookup does not ask the session, so options stay
  // readable until the stream's entry is erased by a close, forget or clear.
  bool getLocalOption(uint64_t id, uint8_t index, std::vector<uint8_t>& value) override {
    auto it = options_.find(id);
    if (it == options_.end()) return false;
    auto option = it->second.find(index);
    if (option == it->second.end()) return false;
    value = option->second;
    return true;
  }
  void forget(uint64_t id) { options_.erase(id); }
  void clear() { options_.clear(); }

 private:
  nyt::Stream* find(uint64_t id) const {
    nyt::Session* session = transport_.session_;
    // Session ids are 16 bits wide while the audio side uses 64. The range is tested before the
    // cast, as 0x10001 would otherwise be cut to 1 and find another stream. Id 0 is what
    // createOutgoingStream returns on failure.
    if (session == nullptr || id == 0 || id > 0xFFFF) return nullptr;
    return session->GetStream(static_cast<uint16_t>(id));
  }

  VosMediaTransport& transport_;
  // Keyed by stream id, then by option index. Ids belong to one session, so reset clears the whole
  // map before another session can use the same numbers.
  std::map<uint64_t, std::map<uint8_t, std::vector<uint8_t>>> options_;
};

// The description sent with an outgoing stream. A failed write gives an empty vector rather than a
// partly written one.
std::vector<uint8_t> writeLocalStreamMeta(uint32_t cid, uint32_t uid, const std::string& account) {
  std::vector<uint8_t> out;
  nyt::MediaStreamMeta meta(0, cid, uid, account);
  if (!meta.Write(out)) out.clear();
  return out;
}

VosMediaTransport::VosMediaTransport(VosMediaTransportOwner& owner, RexferStats& resendStats,
                                     std::function<void()> receiveNotify, VosMediaTransportCall& call,
                                     AudioTransportOwner* audioOwner)
    : owner_(owner),
      resendStats_(resendStats),
      receiveNotify_(std::move(receiveNotify)),
      call_(call),
      channelIndex_(owner.channelIndex()),
      alive_(std::make_shared<bool>(true)) {
  if (CallSignals* signals = call_.signals()) {
    signals->clientRoleChanged.connect(this, [this](int oldRole, int newRole) {
      onClientRoleChanged(oldRole, newRole);
    });
  }
  registerUris();
  updateRxVideoFec(true);
  if (audioOwner != nullptr) {
    // The audio transport keeps a reference to the audio session, so the session is created first.
    // Without an audio owner both stay null, and the methods below test audio_ before using
    // either.
    audioSession_ = std::make_unique<AudioSession>(*this);
    audio_ = std::make_unique<VosAudioTransport>(*audioSession_, *audioOwner);
  }  if (TransportStatsSink* sink = call_.transportStatsSink()) {
    statistics_ = std::make_unique<TransportStatistics>(*this, *sink);
  }
}

VosMediaTransport::~VosMediaTransport() {
  *alive_ = false;
  // Removes the callbacks that capture this object while its members are still whole; the streams
  // belong to the session and may live on. The audio transport goes next, while the audio session
  // it refers to still exists.
  detachStreams();
  audio_.reset();
}

std::string VosMediaTransport::tag() const { return call_.logTag(); }

void VosMediaTransport::registerUris() {
  ::commons::UriHandlerTable& table = owner_.uriTable();
  using ::commons::packet;
  // The ordered and the plain stream message have separate uris but share one handler, through
  // their common base type. The handlers capture this object, so they are usable only during its
  // lifetime.
  table.registerMessage<protocol::VosStreamMessageOrdered>(
      protocol::VosStreamMessageOrdered::kUri,
      [this](packet& m, void*, bool) { onStreamMessage(static_cast<protocol::VosStreamMessage&>(m)); });
  table.registerMessage<protocol::VosDataStreamState>(protocol::VosDataStreamState::kUri,
                                                      [this](packet& m, void*, bool) {
                                                        call_.onDataStreamState(
                                                            static_cast<protocol::VosDataStreamState&>(m));
                                                      });
  table.registerMessage<protocol::VosStreamMessage>(
      protocol::VosStreamMessage::kUri,
      [this](packet& m, void*, bool) { onStreamMessage(static_cast<protocol::VosStreamMessage&>(m)); });
  table.registerMessage<protocol::VosUnicastPacket>(
      protocol::VosUnicastPacket::kUri,
      [this](packet& m, void*, bool) { onUnicastPacket(static_cast<protocol::VosUnicastPacket&>(m)); });
  table.registerMessage<base::VosBroadcastPacket>(
      base::VosBroadcastPacket::kUri,
      [this](packet& m, void*, bool) { onBroadcastPacket(static_cast<base::VosBroadcastPacket&>(m)); });
  table.registerMessage<protocol::VosCommand>(
      protocol::VosCommand::kUri,
      [this](packet& m, void*, bool) { onCommand(static_cast<protocol::VosCommand&>(m)); });
  table.registerMessage<protocol::VosPeerMessage>(
      protocol::VosPeerMessage::kUri,
      [this](packet& m, void*, bool) { onPeerMessage(static_cast<protocol::VosPeerMessage&>(m)); });
  table.registerMessage<protocol::VosServerNotification>(
      protocol::VosServerNotification::kUri, [this](packet& m, void*, bool) {
        onServerNotification(static_cast<protocol::VosServerNotification&>(m));
      });
  table.registerMessage<protocol::VosTokenWillExpire>(
      protocol::VosTokenWillExpire::kUri,
      [this](packet& m, void*, bool) { onTokenWillExpire(static_cast<protocol::VosTokenWillExpire&>(m)); });
  table.registerMessage<protocol::VosTokenWillExpire2>(
      protocol::VosTokenWillExpire2::kUri,
      [this](packet& m, void*, bool) { onTokenWillExpire2(static_cast<protocol::VosTokenWillExpire&>(m)); });
}

// ---- session and streams ----------------------------------------------------------------

void VosMediaTransport::detachStreams() {
  // The streams are found through session_, so this must run before that pointer is cleared or
  // replaced.
  if (session_ == nullptr) return;
  auto detach = [this](uint16_t id) {
    // Looked up by id instead of by a kept pointer: the session may have closed the stream
    // already, and then there is nothing to detach.
    if (nyt::Stream* s = session_->GetStream(id)) {
      s->SetFrameCallback(nullptr, 0);
      s->SetObserver(nullptr);
    }
  };
  for (const uint16_t id : signallingIds_) detach(id);
  for (const auto& [uid, ids] : peerStreams_) {
    for (const uint16_t id : ids) detach(id);
  }
}

// Returns the transport to its state without a session. The order matters: streams are detached
// while session_ and the id lists are still filled, and the users' meters are removed last, when
// no registered stream observes them any more.
void VosMediaTransport::reset() {
  detachStreams();
  signallingIds_.clear();
  session_ = nullptr;
  reliableStream_ = defaultStream_ = audioStream_ = retiringAudioStream_ = nullptr;
  extraStreams_[0] = extraStreams_[1] = nullptr;
  peerStreamKinds_.clear();
  if (statistics_) statistics_->peerStreamKinds().clear();
  // The user ids are copied out because the map is emptied before the meters are removed at the
  // end.
  std::vector<uint32_t> users;
  users.reserve(peerStreams_.size());
  for (const auto& [uid, ids] : peerStreams_) users.push_back(uid);
  peerStreams_.clear();
  if (audio_) {
    // Runs with session_ already null, so a close or write the audio side makes from its reset
    // finds no session and has no effect on the streams.
    audio_->reset();
    audioSession_->clear();
  }
  updateRxVideoFec(false);
  for (const uint32_t uid : users) resendStats_.removeMeter(uid);
}

// Only stores the pointer. Streams of an earlier session are not detached here, so reset comes
// first when one session replaces another; signalling streams are opened later, by the first send
// that needs them.
void VosMediaTransport::attachSession(nyt::Session* session) { session_ = session; }

// Returns true when the stream was taken. On false, for a null stream, an unknown type or an
// unreadable description, nothing has been registered or installed on it.
bool VosMediaTransport::acceptIncomingStream(uint8_t type, nyt::StreamBase* stream) {
  if (stream == nullptr) return false;
  switch (type) {
    case kVosReliableStream:
    case kVosDefaultStream:
      installSignallingCallback(stream);
      return true;
    case kVosVideoStream:
    case kVosFlaggedVideoStream:
    case kVosFecVideoStream:
    case kVosFecFlaggedVideoStream: {
      uint32_t uid = 0;
      if (!vmtStreamUser(*stream, uid)) {
        base::log(base::kLogWarning, "%s%s[ch%d] video stream %u with an unreadable description refused",
                  tag().c_str(), kVmt, channelIndex_, static_cast<unsigned>(stream->GetId()));
        return false;
      }
      registerPeerStream(uid, stream->GetId());
      if (vmtIsFecVideoType(type) && !updateRxVideoFec(false)) sendFecOption(*stream);
      const bool flagged = type == kVosFlaggedVideoStream || type == kVosFecFlaggedVideoStream;
      // The audio side hears of video streams too, and before the frame callback is installed, so
      // that it knows the id by the time onStreamFrame is called with it.
      if (audio_) audio_->onIncomingStream(stream->GetId(), type, stream->GetMeta());
      installMediaCallback(stream, flagged ? 3 : 2, uid);
      stream->SetObserver(&resendStats_.videoMeter());
      applyDownlinkRetries(stream, type);
      return true;
    }
    case kVosAudio3Stream:
    case kVosAudioEndpointStream: {
      uint32_t uid = 0;
      if (!vmtStreamUser(*stream, uid)) {
        base::log(base::kLogWarning, "%s%s[ch%d] audio stream %u with an unreadable description refused",
                  tag().c_str(), kVmt, channelIndex_, static_cast<unsigned>(stream->GetId()));
        return false;
      }
      // Registered before the audio side is told, so that if it closes the stream at once, the
      // close finds the id under its user and can erase it.
      registerPeerStream(uid, stream->GetId());
      installMediaCallback(stream, 1, uid);
      // The user's packets count on the link's audio meter too, which the
      // edge's sent count in the pong is measured against.
      StreamTrafficMeter& meter = resendStats_.meterFor(uid);
      // Captures the audio meter, the call and the uid, but not the transport. Each received
      // packet thus counts twice: on the link's audio meter and, by user, in the call.
      meter.onReceived = [audio = &resendStats_.audioMeter(), call = &call_, uid](uint64_t bytes, bool flag) {
        audio->onPacketReceived(bytes, flag);
        call->onPeerAudioBytes(uid, bytes);
      };
      stream->SetObserver(&meter);
      applyAudioDownlinkRetries(stream);
      // Last: the audio side may give a broken stream up at once.
      if (audio_) audio_->onIncomingStream(stream->GetId(), type, stream->GetMeta());
      return true;
    }
    default:
      return false;
  }
}

void VosMediaTransport::installSignallingCallback(nyt::StreamBase* stream) {
  // Kept so that detachStreams can find the stream again. Ids of closed streams stay in the list
  // until reset, and the lookup there skips them.
  signallingIds_.push_back(stream->GetId());
  // Captures one pointer so that the stream's copy per frame stays inside
  // the callable's own storage.
  stream->SetFrameCallback(
      [this](nyt::BufferSlice& frame) {
        onSignallingFrame(frame.data(), frame.length());
        return true;
      },
      0);
}

// Kind is 1 for audio, 2 for video and 3 for flagged video. The callback captures the stream's id
// and not its pointer, so it holds no reference to the stream itself.
void VosMediaTransport::installMediaCallback(nyt::StreamBase* stream, uint8_t kind, uint32_t uid) {
  const uint16_t id = stream->GetId();
  stream->SetFrameCallback(
      [this, uid, id, kind](nyt::BufferSlice& frame) {
        // Noted before the frame is handed on, because the audio side or the call may destroy this
        // object while handling it.
        noteMediaFrame(kind, uid, id);
        if (audio_) {
          // Audio is decoded by the audio side alone; video also goes on to
          // the call's receive path.
          const std::shared_ptr<bool> alive = alive_;
          // The local copy of the flag outlives this object, so it can still be read when the
          // audio side's handling has destroyed the transport. Without an audio side this block is
          // skipped, and audio frames go to the call like video ones.
          audio_->onStreamFrame(id, std::span<const uint8_t>(frame.data(), frame.length()));
          if (!*alive || kind == 1) return true;
        }
        call_.onMediaFrame(kind, uid, id, frame.data(), frame.length());
        return true;
      },
      0);
}

// Keeps the latest kind for each stream of the user, but a single tick for the user as a whole: a
// frame on any of the streams renews it.
void VosMediaTransport::noteMediaFrame(uint8_t kind, uint32_t uid, uint16_t streamId) {
  PeerKinds& entry = peerStreamKinds_[uid];
  entry.kinds[streamId] = kind;
  entry.tick = xpal_tick_now();
  if (statistics_) statistics_->onStreamFrame(uid, streamId, kind, static_cast<int64_t>(entry.tick));
}

// ---- statistics source ------------------------------------------------------------------

bool VosMediaTransport::sessionAttached() { return session_ != nullptr && session_->GetPathStats() != nullptr; }

SessionStats VosMediaTransport::sessionStats() {
  SessionStats out;
  readSessionStats(out);
  return out;
}

void VosMediaTransport::readSessionStats(SessionStats& out) {
  const nyt::PathStats* stats = session_ != nullptr ? session_->GetPathStats() : nullptr;
  if (stats == nullptr) {
    // Overwrites the caller's struct with defaults, so a struct reused between reads does not go
    // on showing the figures of a session that is gone.
    out = SessionStats{};
    return;
  }
  readPathFigures(*stats, out);
}

uint64_t VosMediaTransport::sessionRate() {
  const nyt::PathStats* stats = session_ != nullptr ? session_->GetPathStats() : nullptr;
  // Zero and negative estimates become 0; casting a negative one straight to unsigned would give a
  // huge rate.
  return stats != nullptr && stats->bandwidth_estimate > 0 ? static_cast<uint64_t>(stats->bandwidth_estimate) : 0;
}

// Not a running total: it is the current sent bitrate in bytes, so 800000 bits per second gives
// 100000. It pairs with sessionIntervalUs, whose fixed 1000000 makes the value the bytes of one
// second.
uint64_t VosMediaTransport::sessionByteCounter() {
  const nyt::PathStats* stats = session_ != nullptr ? session_->GetPathStats() : nullptr;
  return stats != nullptr && stats->sent_bitrate > 0 ? static_cast<uint64_t>(stats->sent_bitrate) / 8 : 0;
}

uint64_t VosMediaTransport::sessionIntervalUs() { return 1000000; }

// The form the statistics use. The type is narrowed to the 16 bits the message carries.
int VosMediaTransport::sendPeerMessage(uint32_t uid, uint32_t type, const std::string& payload) {
  return sendPeerMessage(VosPeerMessageRecord{uid, static_cast<uint16_t>(type), payload});
}

void VosMediaTransport::registerPeerStream(uint32_t uid, uint16_t streamId) {
  // Creates the user's entry on the first stream. The ids form a set, so registering the same one
  // twice changes nothing.
  peerStreams_[uid].insert(streamId);
}

void VosMediaTransport::onIncomingStreamClosed(nyt::StreamBase* stream, uint16_t error) {
  // Told first and by id alone, so the audio side learns of the close even when the description is
  // unreadable or names user 0, which end the method below.
  if (stream != nullptr && audio_) audio_->onStreamClosed(stream->GetId());
  uint32_t uid = 0;
  if (stream == nullptr || !vmtStreamUser(*stream, uid) || uid == 0) return;
  const uint16_t id = stream->GetId();
  if (auto it = peerStreams_.find(uid); it != peerStreams_.end()) {
    // The user's entry stays even when its last id goes. Reset collects the users from this map,
    // so an emptied entry still gets its meter removed.
    it->second.erase(id);
  }
  const uint16_t type = stream->GetType();
  if (vmtIsAudioType(type)) {
    // The end of the stream is reported for any close; the second call follows only for
    // kAudioClosedError.
    call_.onPeerAudioStreamEnded(uid);
    if (error == kAudioClosedError) call_.onAudioStreamClosedByError(uid);
  }
  if (vmtIsFecVideoType(type)) updateRxVideoFec(false);
}

// For outgoing streams. True means that the stream was the transport's own, and its slot has been
// cleared so that the pointer is not used again.
bool VosMediaTransport::onStreamClosed(const nyt::Stream* stream) {
  if (stream == nullptr) return false;
  if (audio_ && (stream->GetType() == kVosAudio3Stream || stream->GetType() == kVosAudioEndpointStream)) {
    // The audio side names its streams (the current and the retiring one)
    // by id; the id is read while the stream still lives.
    const uint64_t id = stream->GetId();
    if (stream == retiringAudioStream_) retiringAudioStream_ = nullptr;
    audioSession_->forget(id);
    audio_->onStreamClosed(id);
    // A retiring or older audio stream is finished here. The current one goes on to the loop
    // below, which clears audioStream_.
    if (stream != audioStream_) return true;
  }
  // An emptied signalling slot is filled again by the next send, since signallingStream opens a
  // stream when it finds null. Empty slots cannot match, as a null `stream` was turned away at the
  // top.
  for (nyt::Stream** slot : {&reliableStream_, &defaultStream_, &audioStream_, &extraStreams_[0], &extraStreams_[1]}) {
    if (*slot == stream) {
      *slot = nullptr;
      return true;
    }
  }
  return false;
}

// Forgets a user who left and closes their incoming streams.
void VosMediaTransport::removePeer(uint32_t uid) {
  peerStreamKinds_.erase(uid);
  if (statistics_) statistics_->peerStreamKinds().erase(uid);
  // There are no streams to close without a session, and reset, which sets it to null, removes the
  // meters of registered users itself.
  if (session_ == nullptr) return;
  auto it = peerStreams_.find(uid);
  if (it != peerStreams_.end()) {
    // The ids are moved out and the entry erased before any stream is closed. If a close is
    // reported back at once, onIncomingStreamClosed no longer finds the user and cannot change the
    // set this loop walks.
    const std::unordered_set<uint16_t> ids = std::move(it->second);
    peerStreams_.erase(it);
    for (const uint16_t id : ids) {
      // A closing stream can still count a late frame: it must not reach
      // the user's meter, which goes below.
      if (nyt::Stream* s = session_->GetStream(id)) {
        s->SetObserver(nullptr);
        s->SetFrameCallback(nullptr, 0);
      }
      session_->CloseIncomingStream(id, 0, "", 257);
    }
    resendStats_.removeMeter(uid);
    updateRxVideoFec(false);
    return;
  }
  // A user without registered streams may still have a meter, so it is removed on this path as
  // well.
  resendStats_.removeMeter(uid);
}

// ---- receive ----------------------------------------------------------------------------

uint64_t VosMediaTransport::receiveTickOrNow() const {
  // A tick of 0 stands for no frame received yet, and the current time is used instead.
  const uint64_t tick = owner_.lastReceiveTick();
  return tick != 0 ? tick : xpal_tick_now();
}

void VosMediaTransport::onSignallingFrame(const uint8_t* data, size_t length) {
  const uint64_t now = xpal_tick_now();
  // Stored before anything is dispatched, so that receiveTickOrNow gives the handlers this frame's
  // arrival time.
  owner_.setLastReceiveTick(now);
  // Limits the notification to one per period. The next due tick is set before the call, so a
  // frame handled from within it does not notify again.
  if (receiveNotify_ && owner_.nextNotifyTick() < now) {
    owner_.setNextNotifyTick(now + kReceiveNotifyPeriodMs);
    const std::shared_ptr<bool> alive = alive_;
    receiveNotify_();
    if (!*alive) return;
  }

  ::commons::unpacker up(data, length);
  if (length <= 1) {
    // Such a frame is too short for even the two-byte prefix. Marking the reader as failed sends
    // it to the common check below.
    up.fail();
  } else {
    // The framing's reader: the two-byte prefix, or the three-byte one of
    // packets of 0x8000 bytes and more.
    const uint32_t stated = up.popLength();
    // A frame shorter than its stated length was cut and is dropped: stated 200 with 150 bytes
    // received ends here. Stated 100 with 150 received goes on, as extra bytes are allowed.
    if (up.ok() && length < stated) {
      base::log(base::kLogWarning, "%s%s invalid packet, ignore it", tag().c_str(), kVmt);
      return;
    }
  }
  const uint16_t service = up.popUint16();
  const uint16_t uri = up.popUint16();
  // Service and uri are only peeked at, to choose the handler. The reader goes back to the start
  // so that the message is read from its beginning, and the check that follows stands for all the
  // reads above.
  up.rewind();
  if (!up.ok()) return;

  // The first frame with any other uri is taken as proof of the join, which is completed before
  // the dispatch so that the handler already runs in the joined state. The owner may destroy this
  // object while completing it, hence the flag.
  if (!owner_.joined() && uri != kUriJoinNeutral1 && uri != kUriJoinNeutral2 && uri != kUriJoinNeutral3) {
    const std::shared_ptr<bool> alive = alive_;
    owner_.completeJoin();
    if (!*alive) return;
  }
  // Kept as the last step: a handler may destroy this object, and no member is touched afterwards.
  owner_.uriTable().dispatch(nullptr, up, service, uri, true);
}

void VosMediaTransport::onStreamMessage(protocol::VosStreamMessage& message) {
  // 0x8003 passes because its low bits give 3, and 0x1000 because bit 12 is set. 0x0006 and 0x0800
  // are dropped, with low values of 6 and 0.
  if (!streamWordDeliverable(message.streamWord)) return;
  DataStreamPacket& p = received_;
  p.uid = message.uid;
  p.seq = message.seq;
  p.sentTime = message.ts;
  // The buffers are exchanged instead of copied, which leaves the previous packet's bytes in the
  // message. As received_ is reused for the next message, the packet passed to the call holds its
  // contents only until then.
  p.payload.swap(message.payload);
  p.length = static_cast<uint16_t>(p.payload.size());
  p.receiveTs = receiveTickOrNow();
  p.channelIndex = static_cast<uint32_t>(channelIndex_);
  p.source = 2;
  p.observerFlag = 0;
  p.streamWord = message.streamWord;
  call_.onRecvStreamMessage(p);
}

void VosMediaTransport::onUnicastPacket(protocol::VosUnicastPacket& packet) {
  if (packet.uid == 0) return;
  // Counts the whole datagram as last received, not just the payload.
  if (call_.hasCallStats()) call_.addReceivedBytes(call_.lastReceivedDatagramSize());
  MediaPacket p;
  p.uid = packet.uid;
  p.payload = std::move(packet.payload);
  p.length = static_cast<uint16_t>(p.payload.size());
  p.channelIndex = static_cast<uint32_t>(channelIndex_);
  call_.onRecvUnicastPacket(p);
}

void VosMediaTransport::onBroadcastPacket(base::VosBroadcastPacket& packet) {
  if (packet.userId == 0) return;
  if (call_.hasCallStats()) call_.addReceivedBytes(call_.lastReceivedDatagramSize());
  RelayPacketRecord record;
  // Unlike the unicast path, which moves its payload, this one copies it, because
  // broadcastToRecord takes the packet as const.
  broadcastToRecord(packet, receiveTickOrNow(), static_cast<uint32_t>(channelIndex_), record);
  call_.onRecvBroadcastPacket(record);
}

void VosMediaTransport::onCommand(const protocol::VosCommand& command) {
  base::log(base::kLogInfo, "%s%s[ch%d] command: %s", tag().c_str(), kVmt, channelIndex_, command.command.c_str());
  call_.applyRemoteParameters(command.command);
}

void VosMediaTransport::onPeerMessage(const protocol::VosPeerMessage& message) {
  base::log(base::kLogDebug, "%s%s[ch%d] receive peer message from %u, type %u", tag().c_str(), kVmt, channelIndex_,
            message.uid, static_cast<unsigned>(message.type));
  // The edge relays what a peer addressed; a message for someone else is
  // not this user's to act on.
  if (message.peerUid != call_.localUid()) {
    ++misaddressedPeerMessages_;
    base::log(base::kLogWarning, "%s%s[ch%d] drop peer message from %u to %u, type %u",
              tag().c_str(), kVmt, channelIndex_, message.uid, message.peerUid,
              static_cast<unsigned>(message.type));
    return;
  }
  if (message.type == kPeerMessageRecord8) {
    VosPeerRecord8 record;
    // A payload that fails to decode is dropped without a word to the call. It does not fall
    // through to onRecvPeerMessage, which sees only types other than 7 and 8, with their payload
    // undecoded.
    if (decodePeerPayload(message.payload, record)) call_.onPeerRecord8(message.uid, record);
    return;
  }
  if (message.type == kPeerMessageFeedback) {
    VosPeerFeedback record;
    if (decodePeerPayload(message.payload, record)) call_.onPeerFeedback(message.uid, record);
    return;
  }
  call_.onRecvPeerMessage(message.uid, message.type, message.payload);
}

void VosMediaTransport::onServerNotification(const protocol::VosServerNotification& notification) {
  base::log(base::kLogWarning, "%s[ch%d] receive notification %d from server", tag().c_str(), channelIndex_,
            static_cast<int>(notification.code));
  owner_.onServerNotification(notification.code, notification.details);
}

// ---- write ------------------------------------------------------------------------------

nyt::Stream* VosMediaTransport::signallingStream(bool reliable) {
  // A reference to the chosen slot, so that the assignment at the end stores the new stream in the
  // right member.
  nyt::Stream*& slot = reliable ? reliableStream_ : defaultStream_;
  // An open stream is returned even while the owner allows no new ones; that state only prevents
  // opening.
  if (slot != nullptr) return slot;
  if (session_ == nullptr || owner_.noNewStreams()) return nullptr;
  const std::vector<uint8_t> meta = writeLocalStreamMeta(call_.cid(), call_.localUid(), call_.localAccount());
  nyt::StreamBase* stream =
      session_->CreateOutgoingStream(reliable ? kVosReliableStream : kVosDefaultStream, meta);
  if (stream == nullptr) return nullptr;
  stream->SetObserver(&resendStats_.controlMeter());
  // The stream keeps to the limit itself (the transport's "from the peer"
  // form applies a limit to the stream's own writer).
  if (reliable) stream->SetMaxRetransmitTimes(kReliableStreamRetries, true);
  // Filled only after the stream was opened and set up. A failed attempt leaves the slot null, and
  // the next send tries again.
  slot = stream;
  return stream;
}

int VosMediaTransport::writePacket(const ::commons::packet& packet, bool reliable) {
  // Without a session no stream is open (reset clears both together).
  if (!owner_.joined()) return kVosSendNoStream;
  nyt::Stream* stream = signallingStream(reliable);
  if (stream == nullptr) return kVosSendNoStream;
  // One packer serves all the sends, so what the previous packet left in it must be dropped first.
  packer_.reset();
  packet.pack(packer_);
  const uint32_t length = packer_.length();
  if (!packer_.ok() || length == 0) return kVosSendNoStream;
  // A cut frame would be read as a packet of its stated length and corrupt
  // every frame after it: a packet too large for one frame is refused.
  if (length > kMaxFrameBytes) {
    base::log(base::kLogWarning, "%s%s[ch%d] packet of uri %u too large to send: %u bytes", tag().c_str(), kVmt,
              channelIndex_, static_cast<unsigned>(packet.uri()), length);
    return kVosSendNoStream;
  }
  const nyt::BufferSlice slice(nyt::BufferBlock::CreateFrom(packer_.message(), length));
  // Recorded for default-stream writes only, where the unicast and broadcast senders read it to
  // count sent bytes. It is set before the result is known, so they use it only after a result of
  // 0.
  if (!reliable) lastWrittenLength_ = slice.length();
  const uint64_t result = nyt::StreamBase::WriteSlice(*stream, slice, 0, 4, 0);
  return static_cast<int>(nyt::WriteResultCode(result));
}

int VosMediaTransport::sendChecked(const ::commons::packet& packet, bool reliable) {
  // Tested here although writePacket tests it too: there the same condition gives
  // kVosSendNoStream, and this check lets the caller see that the join is what is lacking.
  if (!owner_.joined()) return kVosSendNotJoined;
  return writePacket(packet, reliable);
}

int VosMediaTransport::sendPeerMessage(const VosPeerMessageRecord& record) {
  if (!owner_.joined()) return kVosSendNotJoined;
  protocol::VosPeerMessage m;
  m.cid = call_.cid();
  m.uid = call_.localUid();
  m.peerUid = record.peerUid;
  m.type = record.type;
  m.payload = record.payload;
  return writePacket(m, false);
}

int VosMediaTransport::sendStreamMessage(const DataStreamPacket& packet) {
  if (!owner_.joined()) return kVosSendNotJoined;
  // Bit 15 of the stream word picks both the message class and the stream: 0x8003 goes out as the
  // ordered message on the reliable stream, 0x0003 as the plain one on the default stream.
  const bool reliable = (packet.streamWord & 0x8000) != 0;
  protocol::VosStreamMessage& m = reliable ? static_cast<protocol::VosStreamMessage&>(orderedOut_) : streamOut_;
  m.cid = call_.cid();
  m.uid = call_.localUid();
  m.streamWord = packet.streamWord;
  m.seq = packet.seq;
  // The message carries the low 32 bits of the time, so 0x100000005 is sent as 5.
  m.ts = static_cast<uint32_t>(packet.sentTime);
  // Reuses the message's buffer: no allocation per send once warm.
  m.payload.assign(packet.payload);
  return writePacket(m, reliable);
}

int VosMediaTransport::sendDataStreamState(const VosDataStreamState& state) {
  if (!owner_.joined()) return kVosSendNotJoined;
  protocol::VosDataStreamState m;
  m.cid = call_.cid();
  m.uid = call_.localUid();
  m.streamWord = state.streamWord;
  m.seq = state.seq;
  m.ts = static_cast<uint32_t>(state.sentTime);
  m.stateValue = state.reportValue;
  // A state report goes on the default stream whatever its stream word says; bit 15 is not
  // consulted here.
  return writePacket(m, false);
}

int VosMediaTransport::sendRelayPacket(const ::commons::packet& packet) {
  if (!owner_.joined()) return kVosSendNotJoined;
  ::commons::packer inner;
  // The inner packet is carried with its own length prefix, unlike the peer payloads, which are a
  // bare body. The frame size limit applies to the outer packet, in writePacket.
  packet.pack(inner);
  if (!inner.ok() || inner.length() == 0) return kVosSendNoStream;
  protocol::VosRelayPacket m;
  m.cid = call_.cid();
  m.uid = call_.localUid();
  m.payload.assign(reinterpret_cast<const char*>(inner.message()), inner.length());
  return writePacket(m, false);
}

int VosMediaTransport::sendUnicastPacket(const std::string& payload) {
  if (!owner_.joined()) return kVosSendNotJoined;
  // Role 2 is the audience. The join is tested first, so an audience member who has not joined
  // gets kVosSendNotJoined.
  if (call_.clientRole() == 2) return kVosSendRefused;
  protocol::VosUnicastPacket m;
  m.cid = call_.cid();
  m.uid = call_.localUid();
  m.payload = payload;
  const int result = writePacket(m, false);
  // Only successful writes count, each with the server's addition: a packet of 100 bytes adds 128.
  if (result == 0 && call_.hasCallStats()) call_.addSentBytes(lastWrittenLength_ + kRelayOverheadBytes);
  return result;
}

int VosMediaTransport::sendBroadcastPacket(const VosBroadcastRecord& record) {
  if (!owner_.joined()) return kVosSendNotJoined;
  // A forced record skips the role test. Otherwise an audience member needs both the record's
  // exempt mark and the call's permission: either one alone is refused.
  if (!record.forced && call_.clientRole() == 2 && !(record.exempt && call_.audienceBroadcastPermission())) {
    base::log(base::kLogWarning, "%s[vos] audience should not broadcast stuff", tag().c_str());
    return kVosSendRefused;
  }
  base::VosBroadcastPacket m;
  m.channelId = call_.cid();
  m.userId = call_.localUid();
  m.sequence = record.seq;
  m.timestamp = record.secondNumber;
  m.payload = record.payload;
  const int result = writePacket(m, false);
  if (result == 0 && call_.hasCallStats()) call_.addSentBytes(lastWrittenLength_ + kRelayOverheadBytes);
  return result;
}

int VosMediaTransport::sendPublishPacket(const std::string& payload) {
  if (!owner_.joined()) return kVosSendNotJoined;
  protocol::VosPublishPacket m;
  m.cid = call_.cid();
  m.uid = call_.localUid();
  m.payload = payload;
  // Sent without a role test here, so a caller that must keep the audience from publishing has to
  // check before calling.
  return writePacket(m, false);
}

int VosMediaTransport::sendAudioPacket(SAudioPacket& packet) {
  // Without an audio side the result is the not-joined code, even when the call has joined.
  if (!audio_) return kVosSendNotJoined;
  return audio_->sendAudioPacket(packet);
}

int VosMediaTransport::setAudioFrameParams(uint8_t count, uint8_t reduced) {
  return audio_ ? audio_->setAudioFrameParams(count, reduced) : 0;
}

// Without an audio side the result is 0 and both arguments keep the caller's values, so 0 alone
// does not show that they were filled in.
int VosMediaTransport::getAudioFrameParams(uint8_t& count, uint8_t& reduced) {
  return audio_ ? audio_->getAudioFrameParams(count, reduced) : 0;
}

}  // namespace zorva::rtc
