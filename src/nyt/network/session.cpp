/*
 * Owns the streams of one connection and stands between the connection, the stream factory and the
 * application's visitor. Streams are made through the factory, entered in the scheduler and the
 * stream maps, and on closing leave the open maps before the visitor hears of them. Two helpers
 * keep short-lived knowledge by stream id: frames that arrived for streams not yet set up, and ids
 * destroyed a short while ago. Closing runs either at once or behind an alarm that gives outgoing
 * streams time to finish, and a release during that wait puts off the deletion. Visitor callbacks
 * may change the session, so pointers and flags are settled before they run.
 */
#include "nyt/network/session.h"

#include <algorithm>

#include "nyt/base/logging.h"
#include "nyt/base/texts.h"
#include "nyt/network/mtu_prober.h"

namespace zorva::nyt {


// ---- UninitializedFrameCache ----

UninitializedFrameCache::UninitializedFrameCache(UninitializedFrameCacheOwner* owner, const TransportClock* clock,
                                                 std::unique_ptr<RepeatingTimer> timer, uint64_t byte_limit)
    : owner_(owner), clock_(clock), timer_(std::move(timer)), byte_limit_(byte_limit) {}

// The timer's callback holds a bare `this`, so it has to stop before the cache goes away.
UninitializedFrameCache::~UninitializedFrameCache() {
  if (timer_) timer_->Stop();
}

// Keeps a copy of a frame until its stream is taken or removed, or until it expires. A frame that
// would push the total over the limit is counted as dropped and refused; with a limit of 1000 and
// 900 bytes held, a frame of 100 still fits and one of 101 does not.
bool UninitializedFrameCache::Store(int64_t now, const StreamFrame& frame) {
  const uint64_t length = frame.Length();
  if (bytes_ + length > byte_limit_) {
    ++dropped_frames_;
    return false;
  }
  // Looked up before operator[] below, which creates the entry and would make each stream look
  // known.
  const bool fresh = entries_.find(frame.stream_id) == nullptr;
  Entry& entry = entries_[frame.stream_id];
  // The age counts from the stream's first frame; later frames do not extend its time.
  if (fresh) entry.time = now;
  entry.frames.push_back(frame);
  entry.bytes += length;
  bytes_ += length;
  // The timer runs only while something is stored: the first frame starts it and StopIfEmpty ends
  // it.
  if (timer_ && timer_->IsStopped()) timer_->Start(kTimerIntervalMs, [this] { OnTimer(); });
  return true;
}

// Hands over the stored frames in arrival order and forgets the stream; an unknown id gives an
// empty vector.
std::vector<StreamFrame> UninitializedFrameCache::Take(uint16_t id) {
  std::vector<StreamFrame> out;
  auto* found = entries_.find(id);
  if (found == nullptr) return out;
  out = std::move(found->second.frames);
  // The entry's byte count has to be read before erase, which ends the life of `found`; `bytes_`
  // must stay the sum over all entries, or Store's limit would drift.
  bytes_ -= found->second.bytes;
  entries_.erase(id);
  StopIfEmpty();
  return out;
}

// Like Take, but the frames are dropped with the entry.
void UninitializedFrameCache::Remove(uint16_t id) {
  auto* found = entries_.find(id);
  if (found == nullptr) return;
  bytes_ -= found->second.bytes;
  entries_.erase(id);
  StopIfEmpty();
}

void UninitializedFrameCache::StopIfEmpty() {
  if (entries_.empty() && timer_ && !timer_->IsStopped()) timer_->Stop();
}

// Expires streams whose first frame has waited longer than the smoothed round trip plus kExpiry.
// When the owner is a Session, one expired stream is enough to end the whole session.
void UninitializedFrameCache::OnTimer() {
  const int64_t now = clock_->Now();
  const int64_t limit = owner_->GetSmoothedRtt() + kExpiry;
  // Ids are collected first and erased afterwards, because erasing inside ForEach would change the
  // map during its own walk.
  std::vector<uint16_t> expired;
  entries_.ForEach([&](const SmallMap<Entry>::Entry& e) {
    if (now - e.second.time > limit) expired.push_back(e.first);
  });
  for (uint16_t id : expired) {
    auto* found = entries_.find(id);
    bytes_ -= found->second.bytes;
    entries_.erase(id);
  }
  StopIfEmpty();
  // The owner is told last, when entries, byte count and timer already agree, since its reaction
  // may reach back into the cache.
  if (!expired.empty()) owner_->OnStreamsUninitialized(expired);
}

// ---- RecentlyDestroyedStreams ----

void RecentlyDestroyedStreams::Add(uint16_t id, int64_t time) {
  // Adding an id again overwrites its time, so its period starts anew.
  entries_[id] = time;
  Purge(time);
}

void RecentlyDestroyedStreams::Purge(int64_t now) {
  // At most one sweep per kPurgeInterval, which keeps Add and Contains cheap; a `last_purge_` of 0
  // lets the first call through.
  if (last_purge_ > 0 && now - last_purge_ < kPurgeInterval) return;
  last_purge_ = now;
  // The period follows the current round trip: at 40 ms it is 200 ms plus kExtraAge, and entries
  // already stored are judged by the new value too.
  const int64_t keep = 5 * rtt_->GetSmoothedRtt() + kExtraAge;
  std::vector<uint16_t> old;
  entries_.ForEach([&](const SmallMap<int64_t>::Entry& e) {
    if (now >= e.second + keep) old.push_back(e.first);
  });
  for (uint16_t id : old) entries_.erase(id);
}

bool RecentlyDestroyedStreams::Contains(uint16_t id, int64_t now) {
  Purge(now);
  const auto* found = entries_.find(id);
  // The age is tested again because Purge may have skipped its sweep and left an expired entry in
  // the map.
  return found != nullptr && now < found->second + 5 * rtt_->GetSmoothedRtt() + kExtraAge;
}

// ---- Session: creation and the public operations ----

std::unique_ptr<Session> CreateSession(ConnectionInterface* connection, StreamFactory* factory,
                                       SessionVisitor* visitor, Platform* platform, const NytConfig& config,
                                       LifecycleObserver* observer) {
  // Only the connection and the platform are required. Without a factory the session works but
  // creates no outgoing streams, and the visitor and observer may be null.
  if (connection == nullptr || platform == nullptr) return nullptr;
  return std::make_unique<Session>(connection, factory, visitor, platform, config, observer);
}

// Builds the session around a borrowed platform and a connection that the destructor releases.
// Everything a connection notice may touch is set up before the session becomes the connection's
// visitor.
Session::Session(ConnectionInterface* connection, StreamFactory* factory, SessionVisitor* visitor,
                 Platform* platform, const NytConfig& config, LifecycleObserver* observer)
    : perspective_(connection->GetPerspective()),
      connection_(connection),
      factory_(factory),
      visitor_(visitor),
      platform_(platform),
      clock_(platform->GetClock()),
      close_alarm_(platform->CreateAlarm(nullptr)),
      stream_ids_(perspective_),
      scheduler_(PriorityWriteScheduler::Create(1)),
      uninitialized_(std::make_unique<UninitializedFrameCache>(this, platform->GetClock(), platform->CreateTimer(),
                                                               kUninitializedCacheLimit)),
      max_stream_payload_(0),
      observer_(observer),
      recently_destroyed_(std::make_unique<RecentlyDestroyedStreams>(this, platform->GetClock())) {
  // Type 1 is already in place; another type replaces it only if Create knows it, so `scheduler_`
  // does not become null through an odd configuration value.
  if (config.priority_type && *config.priority_type != 1) {
    if (auto other = PriorityWriteScheduler::Create(*config.priority_type)) scheduler_ = std::move(other);
  }
  ApplyConfig(config);
  const uint32_t reserved = factory_ != nullptr ? factory_->ReservedOverhead() : 0;
  // A starting value, used until OnMaxStreamFramePayloadLengthChanged brings the connection's own;
  // the signed type lets a reserve larger than the payload end at 0 instead of wrapping.
  max_stream_payload_ = std::max<int64_t>(0, int64_t{kDefaultPayload} - reserved);
  connection_->SetVisitor(this);
  NYT_LOG(1) << Prefix() << "create session " << static_cast<const void*>(this);
}

// Takes things down from the streams outwards: streams are closed while visitor, scheduler and
// connection still exist, then the helpers and pairs go, and the connection is released last.
Session::~Session() {
  ResetAllStreams(kSessionClosed, "session destroyed");
  NYT_LOG(1) << Prefix() << "destroy session " << static_cast<const void*>(this);
  recently_destroyed_.reset();
  closing_outgoing_.Clear();
  closing_incoming_.Clear();
  uninitialized_.reset();
  scheduler_.reset();
  std::vector<BidirectionalStream*> pairs;
  bidirectional_.ForEach([&](const SmallMap<BidirectionalStream*>::Entry& e) { pairs.push_back(e.second); });
  // The map is emptied before the pairs are deleted, and each pair loses its owner first, so that
  // no deletion works on a half-destroyed session.
  bidirectional_.clear();
  for (BidirectionalStream* pair : pairs) {
    pair->set_owner(nullptr);
    pair->Delete();
  }
  outgoing_.Clear();
  incoming_.Clear();
  close_alarm_.reset();
  ConnectionInterface* connection = connection_;
  // Cleared before the release, so that a getter called during it finds no connection instead of
  // one that is going away.
  connection_ = nullptr;
  // Released with this session still its visitor, so that a connection not
  // yet closed closes now; it reports nothing back once closing.
  if (connection != nullptr) connection->Release();
}

std::string Session::Prefix() const { return connection_ != nullptr ? connection_->ToString() : std::string(); }

void Session::ApplyConfig(const NytConfig& config) {
  // Runs for the constructor and for each UpdateConfig, so the observer may get this notice
  // several times for one session.
  if (observer_ != nullptr && connection_ != nullptr) {
    observer_->OnSessionCreated(connection_->GetName(), Now(), config);
  }
  // Only an explicit false clears the flag; an absent value or true leaves it as it is.
  if (config.enable_congestion_control_limit && !*config.enable_congestion_control_limit) {
    flags_ &= static_cast<uint8_t>(~kWriteBlocked);
  }
}

Stream* Session::GetStream(uint16_t id) {
  // Pairs come first, since the halves of a pair may also sit in the stream maps under the same
  // id.
  if (auto* pair = bidirectional_.find(id)) return pair->second;
  for (ListTraversalMap<StreamRef>* map : {&outgoing_, &incoming_}) {
    StreamRef* ref = map->Find(id);
    if (ref == nullptr) continue;
    // A stream carrying kOptionThree is half of a pair and is not handed out by itself; the search
    // ends here rather than going on to the other map.
    if (StreamBase::GetOption((*ref)->local_options(), kOptionThree)) return nullptr;
    return ref->get();
  }
  return nullptr;
}

// Returns a plain pointer: the session's map keeps the stream alive, so the caller must not hold
// on to it past the stream's closing.
StreamBase* Session::CreateOutgoingStream(uint16_t type, const MetaBytes& meta, std::optional<uint16_t> options) {
  CallbackGuard guard(*this);
  return CreateOutgoing(type, meta, false, options, 0).get();
}

// Makes one outgoing stream, or returns null with a log line for most refusals. The checks that
// need no id come before Allocate, so that a refused request does not use one up.
StreamRef Session::CreateOutgoing(uint16_t type, const MetaBytes& meta, bool bidirectional,
                                  std::optional<uint16_t> options, uint32_t bidi) {
  if ((flags_ & kClosing) != 0) {
    NYT_LOG(2) << Prefix() << "closed session cannot create outgoing stream!";
    return nullptr;
  }
  // Metadata of exactly kMaxMetaSize is still accepted.
  if (meta.size() > kMaxMetaSize) {
    NYT_LOG(2) << Prefix() << "fail to create stream because meta size too large: " << meta.size()
               << ", max size is " << kMaxMetaSize;
    return nullptr;
  }
  if (factory_ == nullptr) return nullptr;
  CallbackGuard guard(*this);
  const auto [ok, id] = stream_ids_.Allocate(Now());
  if (!ok) {
    NYT_LOG(2) << Prefix() << "no available outgoing stream to create, current count: " << outgoing_.size();
    return nullptr;
  }
  // An id can come back while its former stream is still open or closing; two streams under one id
  // would mix up their frames.
  if (outgoing_.Contains(id) || closing_outgoing_.Contains(id)) {
    NYT_LOG(2) << Prefix() << "Create not destroyed outgoing stream: " << id
               << ", max stream id: " << stream_ids_.largest_id()
               << " available stream id count: " << stream_ids_.available_count();
    return nullptr;
  }
  // Without a pairing this side opens the pair, which then goes by the id of the new stream.
  if (bidirectional && !BidiHasPairing(bidi)) bidi = MakeBidi(id);
  std::unique_ptr<StreamBase> made =
      factory_->CreateStream(id, this, type, meta, clock_, StreamFactory::kOutgoing, options, bidi);
  if (!made) {
    NYT_LOG(2) << Prefix() << "Fail to create outgoing stream id: " << id << ", type " << type << " from factory";
    return nullptr;
  }
  StreamRef stream = MakeStreamRef(std::move(made));
  stream->SetObserver(observer_);
  // The scheduler has to know the stream and its priority before the stream can be marked ready.
  scheduler_->RegisterStream(id, stream->GetPriority());
  scheduler_->MarkStreamReady(id, 0, true);
  outgoing_.Insert(id, stream);
  return stream;
}

BidirectionalStream* Session::CreateBidirectionalStream(uint16_t type, const MetaBytes& meta,
                                                        std::optional<uint16_t> options) {
  CallbackGuard guard(*this);
  return CreatePair(type, meta, options, 0);
}

// Builds the outgoing half first and then the incoming one, and joins them under one pair id. That
// id is the peer's when the peer opened the pair, otherwise the id of the new outgoing stream: if
// the peer opened pair 7 and the outgoing half gets id 12, the pair is found under 7.
BidirectionalStream* Session::CreatePair(uint16_t type, const MetaBytes& meta, std::optional<uint16_t> options,
                                         uint32_t bidi) {
  StreamRef outgoing = CreateOutgoing(type, meta, true, options, bidi);
  if (!outgoing) return nullptr;
  const bool opened_by_peer = BidiHasPairing(bidi);
  const uint16_t pair_id = opened_by_peer ? BidiPairId(bidi) : outgoing->GetId();
  std::unique_ptr<StreamBase> made = factory_->CreateStream(pair_id, this, type, meta, clock_,
                                                            StreamFactory::kIncoming, std::nullopt, MakeBidi(pair_id));
  if (!made) {
    NYT_LOG(2) << Prefix() << "Fail to create incoming stream, type " << type
               << " from factory, bi stream id: " << pair_id;
    return nullptr;
  }
  StreamRef incoming = MakeStreamRef(std::move(made));
  incoming->SetObserver(observer_);
  // Only a pair opened by the peer enters its incoming half in the map at this point; for one
  // opened here the pair alone holds that half.
  if (opened_by_peer) incoming_.Insert(pair_id, incoming);
  auto* pair = new BidirectionalStream(this, pair_id, std::move(outgoing), std::move(incoming));
  // An older pair under the same id is cut off from the session before its deletion, so that it
  // cannot disturb the entry about to be replaced.
  if (auto* old = bidirectional_.find(pair_id)) {
    BidirectionalStream* previous = old->second;
    previous->set_owner(nullptr);
    previous->Delete();
  }
  bidirectional_[pair_id] = pair;
  return pair;
}

// `side` picks the half or halves to close; false means that no pair has this id.
bool Session::CloseBidirectionalStream(uint16_t id, uint16_t error, const std::string& detail, uint8_t side,
                                       uint32_t flags) {
  CallbackGuard guard(*this);
  auto* found = bidirectional_.find(id);
  if (found == nullptr) return false;
  found->second->Close(side, error, detail, true, flags);
  return true;
}

std::shared_ptr<PathHandle> Session::CreatePath(const Endpoint& local, const Endpoint& remote) {
  if (connection_ == nullptr) return nullptr;
  return connection_->CreatePath(local, remote);
}

// Closes a single outgoing stream. Unknown ids are ignored, and so are halves of a pair, which
// have to be closed through CloseBidirectionalStream so that both halves stay in step.
void Session::CloseOutgoingStream(uint16_t id, uint16_t error, const std::string& detail, uint32_t flags) {
  CallbackGuard guard(*this);
  StreamRef* ref = outgoing_.Find(id);
  if (ref == nullptr || StreamBase::GetOption((*ref)->local_options(), kOptionThree)) return;
  CloseLocally(true, id, error, detail, flags);
}

void Session::CloseIncomingStream(uint16_t id, uint16_t error, const std::string& detail, uint32_t flags) {
  StreamRef* ref = incoming_.Find(id);
  // The same rule as for outgoing streams: half of a pair is left to its pair.
  if (ref == nullptr || StreamBase::GetOption((*ref)->local_options(), kOptionThree)) return;
  CloseLocally(false, id, error, detail, flags);
}

// Swaps the visitor and returns the former one. If the handshake finished while no visitor was
// set, the notice was kept back, and the new visitor gets it here.
SessionVisitor* Session::SetVisitor(SessionVisitor* visitor) {
  SessionVisitor* previous = visitor_;
  visitor_ = visitor;
  if (visitor != nullptr && (flags_ & kHandshakeNoticePending) != 0 && connection_ != nullptr &&
      connection_->IsHandshakeComplete()) {
    // Cleared before the call, so that the notice is delivered once even if the visitor calls back
    // in.
    flags_ &= static_cast<uint8_t>(~kHandshakeNoticePending);
    CallbackGuard guard(*this);
    visitor->OnOneRttHandshakeFinished();
  }
  return previous;
}

// Closes with a choice of patience: 0 closes at once, a positive delay is capped at
// kMaxCloseDelay, and a negative one leaves the choice to the error. So -1 with kNoError waits up
// to kMaxCloseDelay, while -1 with another error closes at once.
void Session::Close(uint16_t error, const std::string& detail, int64_t delay) {
  if ((flags_ & kClosing) != 0) {
    NYT_LOG(0) << Prefix() << "Session is already in closing.";
    return;
  }
  CallbackGuard guard(*this);
  NYT_LOG(0) << Prefix() << "api call to close session with error: " << nytErrorCodeToString(error)
             << ", detail: " << detail;
  bool instant = delay == 0;
  if (delay < 0) {
    if (error == kNoError) {
      delay = kMaxCloseDelay;
    } else {
      instant = true;
    }
  } else if (delay > 0) {
    delay = std::min(delay, kMaxCloseDelay);
  }
  if (instant) {
    ResetAllStreams(kSessionClosed, "session closed by local instantly");
  } else {
    CloseAllStreams(error, "session closed by local with delay");
  }
  // Dropped only after the streams were closed, so the visitor still hears of each of them but
  // gets no OnSessionClosed for a close it asked for itself.
  visitor_ = nullptr;
  // Only outgoing streams are worth waiting for, as they may still have data to deliver; incoming
  // ones do not hold up the close.
  if (instant || (outgoing_.empty() && closing_outgoing_.empty())) {
    if (connection_ != nullptr) connection_->Close(error, detail);
    return;
  }
  const int64_t start = Now();
  close_alarm_->SetCallback([this, error, detail, delay, start] { OnDelayedCloseAlarm(error, detail, delay, start); });
  // A graceful close sets kClosing only for kSessionClosed, so a second Close may get here and has
  // to replace the earlier deadline.
  close_alarm_->Cancel();
  close_alarm_->Set(start + delay);
}

// Ends the wait whether or not the outgoing streams have finished; the log line shows how many
// were left.
void Session::OnDelayedCloseAlarm(uint16_t error, const std::string& detail, int64_t delay, int64_t start) {
  CallbackGuard guard(*this);
  NYT_LOG(1) << Prefix() << "session close, delay: " << (Now() - start) / 1000 << "ms, timeout: " << delay / 1000
             << "ms, unclosed outgoing stream count: " << outgoing_.size()
             << ", closing outgoing stream count: " << closing_outgoing_.size();
  if (connection_ != nullptr) connection_->Close(error, detail);
  // Last, because Release left the deletion to this point and the session must not be used
  // afterwards.
  if ((flags_ & kReleasePending) != 0) Delete();
}

void Session::UpdateConfig(const NytConfig& config) {
  CallbackGuard guard(*this);
  ApplyConfig(config);
  if (connection_ != nullptr) connection_->SetFromConfig(config);
}

void Session::SetSendAlgorithmLimits(int64_t min_source, int64_t max_source) {
  if (connection_ != nullptr) connection_->SetSendAlgorithmLimits(min_source, max_source);
}

void Session::SetPaddingLimits(Bandwidth min_padding, Bandwidth max_padding) {
  if (connection_ != nullptr) connection_->SetPaddingLimits(min_padding, max_padding);
}

void Session::SetCongestionControlType(int type) {
  if (connection_ != nullptr) connection_->SetCongestionControlType(type);
}

void Session::SetLossDetectionType(int type) {
  if (connection_ != nullptr) connection_->SetLossDetectionType(type);
}

// The two endpoint getters need a connection; the others that ask the connection answer zero,
// null, false or empty without one.
Endpoint Session::GetRemoteEndpoint() const { return connection_->GetRemoteEndpoint(); }
Endpoint Session::GetLocalEndpoint() const { return connection_->GetLocalEndpoint(); }
// Also feeds the expiry periods of both helpers, which shrink to their fixed parts when this is 0.
int64_t Session::GetSmoothedRtt() { return connection_ != nullptr ? connection_->GetSmoothedRtt() : 0; }
Bandwidth Session::GetPacingRate() const {
  return connection_ != nullptr ? connection_->GetPacingRate() : Bandwidth::Zero();
}
Bandwidth Session::GetBandwidthEstimate() const {
  return connection_ != nullptr ? connection_->GetBandwidthEstimate() : Bandwidth::Zero();
}
const PathStats* Session::GetPathStats() { return connection_ != nullptr ? &connection_->GetPathStats() : nullptr; }
uint32_t Session::GetMaxStreamPayload() { return static_cast<uint32_t>(max_stream_payload_); }
bool Session::IsHandshakeComplete() const { return connection_ != nullptr && connection_->IsHandshakeComplete(); }
bool Session::IsMultipathActive() const { return connection_ != nullptr && connection_->IsMultipathActive(); }
std::string Session::GetName() { return connection_ != nullptr ? connection_->GetName() : std::string(); }

// The longest queue delay among the outgoing streams in ms, or -1 when there are none. The streams
// are walked at most once per kCacheAgeMemo; calls in between get the remembered value.
int64_t Session::GetMaxStreamCacheAge() {
  if (outgoing_.empty()) return -1;
  const int64_t now = Now();
  if (cache_age_time_ <= 0 || now - cache_age_time_ >= kCacheAgeMemo) {
    int64_t value = -1;
    outgoing_.Walk([&](uint16_t, StreamRef& s) {
      // Cut down to whole milliseconds: a delay of 12345 µs is kept as 12000 and returned as 12.
      const int64_t age = s->writer() != nullptr ? s->writer()->GetQueueDelay() / 1000 * 1000 : -1000;
      value = std::max(value, age);
    });
    cache_age_value_ = value;
    cache_age_time_ = now;
  }
  return cache_age_value_ / 1000;
}

// The application lets go of the session. Visitor, stream callbacks and observers are detached
// first, since the session may live on for a while and must not call into objects their owner is
// about to destroy.
void Session::Release() {
  visitor_ = nullptr;
  incoming_.Walk([](uint16_t, StreamRef& s) {
    s->SetFrameCallback(nullptr, 0);
    s->SetObserver(nullptr);
  });
  outgoing_.Walk([](uint16_t, StreamRef& s) {
    s->SetWritableCallback(nullptr, 0);
    s->SetObserver(nullptr);
  });
  // A delayed close is still running; the alarm, or the connection closing earlier, performs the
  // deletion instead.
  if (close_alarm_->IsSet()) {
    flags_ |= kReleasePending;
    return;
  }
  Delete();
}

// ---- closing everything ----

void Session::ResetAllStreams(uint16_t error, const std::string& detail) {
  // From here on CreateOutgoing refuses, so callbacks during the teardown cannot add streams
  // behind the walk.
  if (error == kSessionClosed) flags_ |= kClosing;
  std::vector<BidirectionalStream*> pairs;
  bidirectional_.ForEach([&](const SmallMap<BidirectionalStream*>::Entry& e) { pairs.push_back(e.second); });
  for (BidirectionalStream* pair : pairs) {
    // Closing one pair may already have removed another from the map, and the copied pointer must
    // not be used then.
    if (bidirectional_.find(pair->GetId()) == nullptr) continue;
    pair->Close(kBidiOutgoingSide | kBidiIncomingSide, error, detail, false, kCloseSilently);
  }
  outgoing_.Walk([&](uint16_t id, StreamRef& s) {
    // Holds its own reference, because `s` refers to the map's element and the Erase below ends
    // it.
    StreamRef stream = s;
    const bool paired = StreamBase::GetOption(stream->local_options(), kOptionThree).has_value();
    outgoing_.Erase(id);
    // Moved before Close runs, so that code called from it no longer finds the stream among the
    // open ones.
    closing_outgoing_.Insert(id, stream);
    stream->Close(1, error, detail, kCloseSilently);
    // Halves of a pair are not reported one by one.
    if (!paired && visitor_ != nullptr) visitor_->OnOutgoingStreamClosed(stream.get(), error, detail);
  });
  // Drops the references to the streams just moved and to those that were closing before this
  // call.
  closing_outgoing_.Clear();
  incoming_.Walk([&](uint16_t id, StreamRef& s) {
    StreamRef stream = s;
    const bool paired = StreamBase::GetOption(stream->local_options(), kOptionThree).has_value();
    incoming_.Erase(id);
    closing_incoming_.Insert(id, stream);
    stream->Close(1, error, detail, kCloseSilently);
    if (!paired && visitor_ != nullptr) visitor_->OnIncomingStreamClosed(stream.get(), error, detail);
  });
  closing_incoming_.Clear();
  if (scheduler_) scheduler_->Clear();
}

// The graceful counterpart of ResetAllStreams: streams are asked to close but may remain in the
// closing maps until they are done, which is what the delayed Close waits for.
void Session::CloseAllStreams(uint16_t error, const std::string& detail) {
  if (error == kSessionClosed) flags_ |= kClosing;
  std::vector<BidirectionalStream*> pairs;
  bidirectional_.ForEach([&](const SmallMap<BidirectionalStream*>::Entry& e) { pairs.push_back(e.second); });
  for (BidirectionalStream* pair : pairs) {
    if (bidirectional_.find(pair->GetId()) == nullptr) continue;
    pair->Close(kBidiOutgoingSide | kBidiIncomingSide, error, detail, false, kCloseGracefully);
  }
  for (bool outgoing : {true, false}) {
    ListTraversalMap<StreamRef>& map = outgoing ? outgoing_ : incoming_;
    map.Walk([&](uint16_t id, StreamRef& s) {
      // Halves of a pair were closed through their pair above.
      if (StreamBase::GetOption(s->local_options(), kOptionThree)) return;
      // Keeps the stream alive for the visitor call below, even if CloseLocally drops the map's
      // reference.
      StreamRef stream = s;
      CloseLocally(outgoing, id, error, detail, kCloseGracefully);
      // Read again for each stream, since a callback may have replaced or removed the visitor.
      if (visitor_ == nullptr) return;
      if (outgoing) {
        visitor_->OnOutgoingStreamClosed(stream.get(), error, detail);
      } else {
        visitor_->OnIncomingStreamClosed(stream.get(), error, detail);
      }
    });
  }
}

// The connection is gone, so the streams are reset without waiting. With a visitor the session
// only reports and leaves its own release to the application; without one, a local close or
// release came earlier and is finished here.
void Session::OnConnectionClosed(int source, uint16_t error, const std::string& detail) {
  CallbackGuard guard(*this);
  ResetAllStreams(kSessionClosed, "session closed by remote");
  if (visitor_ != nullptr) {
    visitor_->OnSessionClosed(this, static_cast<uint32_t>(source), error, detail);
    return;
  }
  if (close_alarm_->IsSet()) {
    // There is nothing left to wait for, and the alarm must not fire on a session that may be
    // deleted below.
    close_alarm_->Cancel();
    NYT_LOG(1) << Prefix() << "session close by " << SourceToString(source) << ", error "
               << nytErrorCodeToString(error) << ", detail " << detail
               << ", unclosed outgoing stream count: " << outgoing_.size()
               << ", closing outgoing stream count: " << closing_outgoing_.size();
    if ((flags_ & kReleasePending) != 0) Delete();
  }
}

// Ends the session because of an error found on this side. The streams are reset while the visitor
// is still set, so it hears of them before it hears of the session.
void Session::FatalError(uint16_t error, const std::string& detail) {
  CallbackGuard guard(*this);
  NYT_LOG(1) << Prefix() << "on unrecoverable error: " << nytErrorCodeToString(error) << ", detail: " << detail;
  ResetAllStreams(kSessionClosed, "unrecoverable error occur: " + detail);
  SessionVisitor* visitor = visitor_;
  // Taken out before the connection closes: if that close reports back through OnConnectionClosed,
  // the visitor is not told a second time.
  visitor_ = nullptr;
  if (connection_ != nullptr) connection_->Close(error, detail);
  // Comes last, as the visitor may release the session from inside this call.
  if (visitor != nullptr) visitor->OnSessionClosed(this, kSourceSelf, error, detail);
}

void Session::OnUnrecoverableError(uint16_t error, const std::string& detail) { FatalError(error, detail); }

void Session::OnStreamsUninitialized(const std::vector<uint16_t>& ids) {
  // Ids 3 and 7 give "stream id 3,7 uninitialized".
  std::string text = "stream id ";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i != 0) text += ",";
    text += std::to_string(ids[i]);
  }
  FatalError(kUnitializedStream, text + " uninitialized");
}

// ---- connection notices ----

void Session::OnMaxStreamFramePayloadLengthChanged(uint32_t length) {
  CallbackGuard guard(*this);
  const uint32_t reserved = factory_ != nullptr ? factory_->ReservedOverhead() : 0;
  const int64_t old = max_stream_payload_;
  // With 20 bytes reserved, a length of 1300 leaves 1280, and a length of 10 leaves 0 rather than
  // a wrapped value.
  max_stream_payload_ = std::max<int64_t>(0, int64_t{length} - reserved);
  NYT_LOG(0) << Prefix() << "on max stream frame payload length changed from " << old << " to "
             << max_stream_payload_;
  if (visitor_ != nullptr) visitor_->OnMaxStreamPayloadChanged(static_cast<uint32_t>(max_stream_payload_));
}

void Session::OnPathNotice() {
  CallbackGuard guard(*this);
  // Set even without a visitor; ApplyConfig clears it when the configuration turns the limit off.
  flags_ |= kWriteBlocked;
  if (visitor_ != nullptr) visitor_->OnPathNotice();
}

void Session::OnAckNotice() {
  CallbackGuard guard(*this);
  if (visitor_ != nullptr) visitor_->OnAckNotice();
}

void Session::OnConnectionMigrated() {
  CallbackGuard guard(*this);
  if (visitor_ != nullptr) visitor_->OnConnectionMigrated();
}

namespace {
std::string SessionPathText(PathHandle* path) {
  // A path without a target has no endpoints to ask, so the log shows the bare arrow.
  if (path == nullptr || path->target() == nullptr) return "<->";
  return path->target()->GetLocalEndpoint().ToString() + "<->" + path->target()->GetRemoteEndpoint().ToString();
}
}  // namespace

void Session::OnPathValidated(PathHandle* path) {
  CallbackGuard guard(*this);
  if (visitor_ == nullptr) return;
  visitor_->OnPathValidated(path);
  NYT_LOG(0) << Prefix() << "Callback OnPathValidated: " << SessionPathText(path);
}

void Session::OnPathCreatedByRemote(PathHandle* path) {
  CallbackGuard guard(*this);
  if (visitor_ == nullptr) return;
  visitor_->OnPathCreatedByRemote(path);
  NYT_LOG(0) << Prefix() << "Callback OnPathCreatedByRemote: " << SessionPathText(path);
}

void Session::OnPathClosed(PathHandle* path, int source, uint16_t error, const std::string& detail) {
  CallbackGuard guard(*this);
  if (visitor_ == nullptr) return;
  // Logged before the visitor runs, so the text does not depend on what the visitor does with the
  // closed path.
  NYT_LOG(0) << Prefix() << "Callback OnPathClosed: " << SessionPathText(path)
             << ", error_code: " << nytErrorCodeToString(error) << "detail: " << detail;
  visitor_->OnPathClosed(path, static_cast<uint32_t>(source), error, detail);
}

void Session::OnOneRttHandshakeFinished() {
  // Without a visitor the flag stays set, which lets SetVisitor deliver the notice later.
  if (visitor_ == nullptr || (flags_ & kHandshakeNoticePending) == 0) return;
  CallbackGuard guard(*this);
  // Cleared first, so that neither a repeated notice nor a SetVisitor from inside the callback
  // delivers it again.
  flags_ &= static_cast<uint8_t>(~kHandshakeNoticePending);
  visitor_->OnOneRttHandshakeFinished();
}

}  // namespace zorva::nyt
