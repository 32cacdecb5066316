/*
 * Publishes local data streams and receives remote ones over one session at a time. publish
 * creates a sender under its stream id, which send uses until unpublish; acceptStream creates a
 * receiver under its stream pointer, also indexed by uid so that removePeer can find a user's
 * streams. A shared timer ticks the receivers while there are some. Observers may call back in the
 * middle of an operation, so records are moved out or copied before receivers are ended or ticked.
 * Changing the session drops the senders and receivers of the old one.
 */
#include "rtc/media_transport/vos_data_stream_transport.h"

#include <utility>
#include <vector>

#include "base/log/log.h"
#include "base/xpal_wrappers.h"
#include "nyt/media/media_stream_meta.h"
#include "nyt/network/session.h"
#include "nyt/stream/stream_base.h"

namespace zorva::rtc {

namespace {

// Close arguments of a data stream: no error, no detail, callbacks detached.
constexpr uint32_t kDataStreamTransportCloseFlags = 257;

class XpalDataStreamTimer : public VosDataStreamTimer {
 public:
  XpalDataStreamTimer(std::function<void(uint64_t)> callback, uint32_t intervalMs)
      : timer_([cb = std::move(callback)](uint64_t nowMs) { cb(nowMs); }, intervalMs, 0, true) {}

 private:
  base::XpalTimer timer_;
};

}  // namespace

VosDataStreamTransport::VosDataStreamTransport(IRemoteDataStreamObserver* observer, uint32_t localUid,
                                               std::string localUserAccount, DataStreamTickClock clock)
    : observer_(observer),
      localUid_(localUid),
      localUserAccount_(std::move(localUserAccount)),
      clock_(std::move(clock)),
      timerFactory_([](std::function<void(uint64_t)> callback, uint32_t intervalMs) {
        return std::make_unique<XpalDataStreamTimer>(std::move(callback), intervalMs);
      }) {}

// The timer goes before the receivers, so that no tick walks a map being torn down, and without
// the factory no new timer can start. Receivers are dropped without the destroy() call that
// setSession makes.
VosDataStreamTransport::~VosDataStreamTransport() {
  streamsByUid_.clear();
  timerFactory_ = nullptr;
  tickTimer_.reset();
  remoteStreams_.clear();
  senders_.clear();
}

void VosDataStreamTransport::setSession(nyt::Session* session) {
  // Setting the same session again changes nothing; even notReady_ stays.
  if (session == session_) return;
  // The remote streams belong to the session being left: they go now, while
  // it still holds them, and the observer hears of each end.
  std::unordered_map<const nyt::Stream*, std::unique_ptr<RemoteDataStream>> remotes = std::move(remoteStreams_);
  remoteStreams_.clear();
  tickTimer_.reset();
  // An observer may delete this transport from inside destroy(). The loop runs on a local map, and
  // the weak pointer tells when the members must no longer be touched.
  const std::weak_ptr<int> life = life_;
  for (auto& [stream, remote] : remotes) {
    remote->destroy();
    if (life.expired()) return;
  }
  remotes.clear();
  // Switched only after the receivers have ended, so that callbacks during the loop still see the
  // old session.
  session_ = session;
  notReady_ = false;
  senders_.clear();
  streamsByUid_.clear();
}

int VosDataStreamTransport::publish(const DataStreamConfig& config, uint16_t orderedWaitMs, uint16_t retryTimes) {
  if (!config.hasStreamId) {
    base::log(base::kLogWarning, "[data] can not publish stream id %d", -1);
    return kInvalidStreamId;
  }
  // Checked while the id is still signed; valid ids run from 0 to kMaxStreamIds - 1.
  if (config.streamId < 0 || config.streamId >= kMaxStreamIds) {
    base::log(base::kLogWarning, "[data] can not publish stream id %d", config.streamId);
    return kInvalidStreamId;
  }
  const auto id = static_cast<uint32_t>(config.streamId);
  // Tested before readiness, so a repeated id reports kAlreadyPublished even when the session is
  // not ready.
  if (senders_.count(id) != 0) {
    base::log(base::kLogWarning, "[data] can not republish same streamid %d", config.streamId);
    return kAlreadyPublished;
  }
  if (session_ == nullptr || notReady_) {
    base::log(base::kLogWarning, "[data] can not publish streamid %d, it's not ready", config.streamId);
    return kNotReady;
  }
  auto [it, inserted] = senders_.emplace(
      id, std::make_unique<DataStreamSender>(config, orderedWaitMs, retryTimes, localUid_, localUserAccount_, clock_));
  if (!inserted) {
    base::log(base::kLogWarning, "[data] can not publish streamid %d, create failed", config.streamId);
    return kNotReady;
  }
  const int result = it->second->publish(session_);
  // A failed publish frees the id, so that the caller can try it again.
  if (result != 0) senders_.erase(it);
  return result;
}

int VosDataStreamTransport::unpublish(int32_t streamId) {
  // A negative id must not reach the cast, where -1 would become 4294967295.
  auto it = streamId < 0 ? senders_.end() : senders_.find(static_cast<uint32_t>(streamId));
  if (it == senders_.end()) {
    base::log(base::kLogWarning, "[data] can not unpublish streamid %d, not found", streamId);
    return kNotPublished;
  }
  // Taken out of the map before closing, so that a close reported back meanwhile does not reach
  // this sender. Without a session the sender is simply dropped, and the call still succeeds.
  std::unique_ptr<DataStreamSender> sender = std::move(it->second);
  senders_.erase(it);
  if (session_ != nullptr) sender->close(session_);
  base::log(base::kLogInfo, "[data] unpublish streamid %d, success", streamId);
  return kOk;
}

int VosDataStreamTransport::send(int32_t streamId, const DataStreamFrame& frame, uint32_t* sequenceCounter) {
  if (session_ == nullptr) return kNotReady;
  auto it = streamId < 0 ? senders_.end() : senders_.find(static_cast<uint32_t>(streamId));
  if (it == senders_.end()) {
    base::log(base::kLogWarning, "[data] can not send streamid %d, not published", streamId);
    return kNotPublished;
  }
  return it->second->send(frame, sequenceCounter);
}

bool VosDataStreamTransport::acceptStream(nyt::Stream* stream, const nyt::MediaStreamMeta& meta) {
  // A stream offered twice keeps its first receiver: a second one would
  // take over the stream's frame callback and then be dropped.
  if (stream != nullptr && remoteStreams_.count(stream) != 0) return true;
  std::unique_ptr<RemoteDataStream> remote = RemoteDataStream::create(stream, meta, clock_);
  if (remote == nullptr) return false;
  streamsByUid_[meta.user_id()].insert(stream);
  RemoteDataStream* raw = remote.get();
  remoteStreams_.emplace(stream, std::move(remote));
  // Set only after both indexes hold the stream, so that a callback from here can already find it.
  raw->setObserver(observer_);
  // The emptiness test matters because the observer may have closed the stream during the call
  // above; an idle timer is then not started.
  if (tickTimer_ == nullptr && !remoteStreams_.empty() && timerFactory_) {
    tickTimer_ = timerFactory_([this](uint64_t nowMs) { onTick(nowMs); }, kTickIntervalMs);
  }
  return true;
}

bool VosDataStreamTransport::onStreamClosed(nyt::Stream* stream, uint16_t error) {
  (void)error;
  auto it = remoteStreams_.find(stream);
  if (it == remoteStreams_.end()) return false;
  // Out of both indexes before destroy() tells the observer; a nested close of the same stream
  // then returns false instead of ending it twice.
  std::unique_ptr<RemoteDataStream> remote = std::move(it->second);
  remoteStreams_.erase(it);
  // The uid is the one the description carried when the stream was taken.
  auto byUid = streamsByUid_.find(remote->uid());
  if (byUid != streamsByUid_.end()) byUid->second.erase(stream);
  remote->destroy();
  remote.reset();
  if (remoteStreams_.empty()) tickTimer_.reset();
  return true;
}

void VosDataStreamTransport::onOutgoingStreamClosed(nyt::Stream* stream, uint16_t error) {
  // Blocks further publishing until setSession brings another session; other errors only make the
  // senders forget the stream.
  if (error == nyt::kSessionClosed) notReady_ = true;
  for (auto& [id, sender] : senders_) sender->forgetStream(stream);
}

void VosDataStreamTransport::removePeer(uint32_t uid) {
  auto it = streamsByUid_.find(uid);
  if (it == streamsByUid_.end()) return;
  // Moved out because onStreamClosed erases from the indexed set, which would upset a loop running
  // over it.
  const std::unordered_set<nyt::Stream*> streams = std::move(it->second);
  streamsByUid_.erase(it);
  for (nyt::Stream* stream : streams) {
    // The session may report the close back through the client at once;
    // the second report then finds nothing.
    if (session_ != nullptr && remoteStreams_.count(stream) != 0) {
      session_->CloseIncomingStream(stream->GetId(), 0, std::string(), kDataStreamTransportCloseFlags);
    }
    onStreamClosed(stream, 0);
  }
}

void VosDataStreamTransport::onTick(uint64_t nowMs) {
  // The transport's own clock wins over the timer's time, which keeps ticks on the clock the
  // receivers were created with.
  const uint64_t now = clock_ ? clock_() : nowMs;
  // An observer may close streams from inside a tick: walk a copy.
  std::vector<const nyt::Stream*> streams;
  streams.reserve(remoteStreams_.size());
  for (const auto& [stream, remote] : remoteStreams_) streams.push_back(stream);
  const std::weak_ptr<int> life = life_;
  for (const nyt::Stream* stream : streams) {
    // Looked up again for each stream: if ticking A closes B, B is still in the copy but no longer
    // found, and is skipped.
    auto it = remoteStreams_.find(stream);
    if (it != remoteStreams_.end()) it->second->tick(now);
    if (life.expired()) return;
  }
  if (remoteStreams_.empty()) tickTimer_.reset();
}

const DataStreamSender* VosDataStreamTransport::senderForTest(int32_t streamId) const {
  // A negative id turns into a huge key, which publish never stores, so the result is null.
  auto it = senders_.find(static_cast<uint32_t>(streamId));
  return it == senders_.end() ? nullptr : it->second.get();
}

const RemoteDataStream* VosDataStreamTransport::remoteStreamForTest(const nyt::Stream* stream) const {
  auto it = remoteStreams_.find(stream);
  return it == remoteStreams_.end() ? nullptr : it->second.get();
}

}  // namespace zorva::rtc
