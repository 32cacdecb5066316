/*
 * Takes the frames of one remote data stream, inflates those marked compressed and hands them to
 * the observer, either at once or through a message buffer that a repeating timer drains. Stream
 * creation decides whether the second path exists: estimator, timing and buffer are built when the
 * stream info asks for sync, and a sync frame that finds no buffer is dropped. Arrival updates the
 * stamp and time that syncInfo() reads, while delivery in poll() updates the last-delivered pair.
 * Teardown starts with the timer, whose callback uses the channel and its buffer.
 */
#include "rtc/data_channel/remote_data_channel.h"

#include <algorithm>
#include <climits>
#include <utility>

#include "base/log/log.h"
#include "base/string_impl.h"
#include "rtc/facilities/message_buffer.h"
#include "rtc/facilities/message_delay_estimator.h"
#include "service/main_queue_calls.h"
#include "webrtc/system_wrappers/clock.h"

namespace zorva::rtc::data_channel {

namespace {

constexpr const char* kRdcTag = "[RDC]";
constexpr uint32_t kRdcPollIntervalMs = 10;

std::string_view rdcViewOf(const nyt::BufferSlice& slice) {
  if (slice.data() == nullptr) return {};
  return {reinterpret_cast<const char*>(slice.data()), slice.length()};
}

// Reads the first four bytes, least significant first: 78 56 34 12 (hex) gives 0x12345678. The
// string must hold at least four bytes, which the sync frame handler checks before it calls;
// further bytes are ignored.
uint32_t rdcReadLittleEndian32(const std::string& v) {
  uint32_t out = 0;
  for (int i = 3; i >= 0; --i) out = (out << 8) | static_cast<uint8_t>(v[static_cast<size_t>(i)]);
  return out;
}

}  // namespace

RemoteDataChannelImpl::RemoteDataChannelImpl(std::string userId, int32_t channelId,
                                             IRemoteDataChannelObserver* observer)
    : userId_(std::move(userId)),
      channelId_(channelId),
      clock_(webrtc::Clock::GetRealTimeClock()),
      ref_(new base::XpalRefObject()),
      observer_(observer) {}

RemoteDataChannelImpl::~RemoteDataChannelImpl() {
  // The timer goes first because its callback captures `this` and reads the buffer released next.
  pollTimer_.reset();
  // The buffer borrows the timing and the estimator.
  buffer_.reset();
  timing_.reset();
  estimator_.reset();
}

// ---- IRemoteDataChannel -----------------------------------------------------------------

util::AString RemoteDataChannelImpl::userId() {
  std::string out;
  // The lambda writes to a local by reference, which works because this call waits for it to
  // finish. A non-zero result means `out` cannot be relied on, so an empty string is returned.
  const int rc = service::runOnMainAndWait(
      ref_->refId(), "UserId",
      [this, &out] {
        out = userId_;
        return 0;
      },
      -1);
  if (rc != 0) return util::AString();
  return util::AString(new base::StringImpl(std::move(out)));
}

int32_t RemoteDataChannelImpl::channelId() {
  return service::runOnMainAndWait(ref_->refId(), "ChannelId", [this] { return channelId_; }, -1);
}

util::AString RemoteDataChannelImpl::meta() {
  std::string out;
  const int rc = service::runOnMainAndWait(
      ref_->refId(), "Meta",
      [this, &out] {
        out = metaOnMain();
        return 0;
      },
      -1);
  if (rc != 0) return util::AString();
  return util::AString(new base::StringImpl(std::move(out)));
}

// Returns a copy made under the lock, so the caller's text stays valid when a newly created stream
// replaces meta_.
std::string RemoteDataChannelImpl::metaOnMain() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return meta_;
}

void RemoteDataChannelImpl::detach() {
  observer_ = nullptr;
  pollTimer_.reset();
  if (buffer_) buffer_->stop();
}

size_t RemoteDataChannelImpl::bufferedForTest() const { return buffer_ ? buffer_->size() : 0; }

int32_t RemoteDataChannelImpl::minPlayoutDelayForTest() const {
  return timing_ ? timing_->minPlayoutDelay() : -1;
}

// ---- IRemoteDataStreamObserver ----------------------------------------------------------

void RemoteDataChannelImpl::onRemoteDataStreamCreated(uint64_t, uint32_t, const std::string&,
                                                      const DataStreamInfo& info) {
  // A second copy of the meta is taken so that the observer can be told after the lock is
  // released. mutex_ is not recursive: an observer that read the meta from inside the report would
  // otherwise block on itself.
  std::string meta;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    meta_ = info.meta;
    meta = meta_;
    syncWithMedia_ = info.sync != 0;
    // A stream created again on the same channel starts with fresh sync objects. They are released
    // in the destructor's order, before syncWithMedia_ decides whether new ones are built.
    pollTimer_.reset();
    buffer_.reset();
    timing_.reset();
    estimator_.reset();
    if (syncWithMedia_) {
      estimator_ = std::make_unique<MessageDelayEstimator>(clock_, channelId_, 0);
      timing_ = std::make_unique<MessageTiming>(clock_);
      buffer_ = std::make_unique<MessageBuffer>(clock_, estimator_.get(), timing_.get());
      buffer_->start();
      if (observer_ != nullptr) {
        pollTimer_ = std::make_unique<base::XpalTimer>([this](uint64_t) { poll(); }, kRdcPollIntervalMs,
                                                       xpal_mpq_main(), true);
      }
    }
  }
  if (observer_ != nullptr) observer_->onRemoteChannelAdded(userId_, channelId_, meta);
}

void RemoteDataChannelImpl::onRemoteDataStreamDestroyed(uint64_t) {
  // The buffer is stopped but kept, as are timing_ and estimator_, until the next creation or the
  // destructor releases them.
  if (syncWithMedia_ && buffer_) buffer_->stop();
  if (observer_ != nullptr) observer_->onRemoteChannelRemoved(userId_, channelId_);
}

// Leaves the raw payload in `out` when the option is absent or bit 0 of its first byte is clear,
// and the inflated bytes when that bit is set: 0x01 and 0x03 inflate, 0x00 and 0x02 do not. After
// false, `out` must not be used.
bool RemoteDataChannelImpl::payloadOf(const DataStreamFrame& frame, std::string_view& out,
                                      const char* logFormat) {
  out = rdcViewOf(frame.payload);
  const std::string* flag = frame.options.get(kDataStreamOptionCompressed);
  if (flag == nullptr) return true;
  if (flag->empty()) {
    // Whether the sender compressed cannot be told; delivering bytes that
    // may be deflated would hand the application garbage.
    base::log(base::kLogError, "%s: compression option without a value, drop it, %p", kRdcTag, this);
    return false;
  }
  if ((static_cast<uint8_t>((*flag)[0]) & 1U) == 0) return true;
  if (inflater_.uncompress(frame.payload.data(), frame.payload.length(), out) != 0) {
    base::log(base::kLogError, logFormat, kRdcTag, this);
    return false;
  }
  return true;
}

void RemoteDataChannelImpl::onRemoteDataStreamFrame(uint64_t, const DataStreamFrame& frame) {
  std::string_view payload;
  if (!payloadOf(frame, payload, "%s: failed to uncompress packet, drop it, %p")) return;
  if (observer_ != nullptr) observer_->onRemoteChannelData(userId_, channelId_, metaOnMain(), payload);
}

void RemoteDataChannelImpl::onRemoteDataStreamSyncFrame(uint64_t, uint32_t sequence,
                                                        const DataStreamFrame& frame) {
  if (!buffer_) {
    base::log(base::kLogError,
              "AVMS: %s: sync frame on a data channel which does not sync with media, drop it, %p", kRdcTag,
              this);
    return;
  }
  std::string_view payload;
  if (!payloadOf(frame, payload, "AVMS: %s: failed to uncompress packet, drop it, %p")) return;
  uint32_t stamp = 0;
  if (const std::string* value = frame.options.get(kDataStreamOptionSyncTimestamp)) {
    // A stamp shorter than four bytes drops the whole frame, while a frame without the option is
    // kept with stamp 0.
    if (value->size() < 4) {
      base::log(base::kLogError, "AVMS: %s: sync timestamp of %zu bytes, drop it, %p", kRdcTag, value->size(),
                this);
      return;
    }
    stamp = rdcReadLittleEndian32(*value);
  }
  // One clock reading serves both the buffered message and lastArrivalMs_, so syncInfo() describes
  // the same arrival the buffer was given.
  const int64_t now = clock_->TimeInMilliseconds();
  SyncMessage message;
  message.seq = sequence;
  message.captureTimestamp = stamp;
  message.receiveTime = now;
  message.frame.timestamp = frame.timestamp;
  message.frame.sequence = frame.sequence;
  message.frame.length = frame.length;
  message.frame.options = frame.options;
  // An inflated payload lives in the inflater's room, which the next frame
  // reuses: the buffer gets its own copy.
  if (payload.data() != rdcViewOf(frame.payload).data() && !payload.empty()) {
    message.frame.payload = nyt::BufferSlice(
        nyt::BufferBlock::CreateFrom(payload.data(), static_cast<uint32_t>(payload.size())));
  } else {
    message.frame.payload = frame.payload;
  }
  buffer_->insert(std::move(message));
  // Reached by frames that passed the checks above; a dropped frame leaves the previous stamp and
  // arrival time in place.
  lastSenderTimestamp_ = stamp;
  lastArrivalMs_ = now;
  extraSyncValue_ = 0;
}

void RemoteDataChannelImpl::poll() {
  if (!syncWithMedia_ || !buffer_) {
    base::log(base::kLogError,
              "AVMS: %s: failed to poll ready data from data channel which does not sync with media , %p",
              kRdcTag, this);
    return;
  }
  SyncMessage message;
  // Drains whatever is due in one tick. buffer_ and observer_ are tested again in each round
  // because the report runs observer code, which may detach the channel meanwhile.
  while (buffer_ && buffer_->nextMessage(&message) == MessageBuffer::kDeliver) {
    if (observer_ == nullptr) break;
    // Set first, so that the sync source describes the message being
    // delivered to whoever reads it from inside the report.
    lastDeliveredSenderTimestamp_ = message.captureTimestamp;
    lastDeliveredTime_ = message.renderTime;
    observer_->onRemoteChannelData(userId_, channelId_, metaOnMain(), rdcViewOf(message.frame.payload));
  }
}

// ---- ISyncedDataSource ------------------------------------------------------------------

int32_t RemoteDataChannelImpl::uid() const {
  size_t i = 0;
  while (i < userId_.size() && (userId_[i] == ' ' || userId_[i] == '\t' || userId_[i] == '\n' ||
                                userId_[i] == '\r' || userId_[i] == '\f' || userId_[i] == '\v')) {
    ++i;
  }
  bool negative = false;
  if (i < userId_.size() && (userId_[i] == '+' || userId_[i] == '-')) negative = userId_[i++] == '-';
  int64_t value = 0;
  bool digits = false;
  for (; i < userId_.size() && userId_[i] >= '0' && userId_[i] <= '9'; ++i) {
    digits = true;
    value = value * 10 + (userId_[i] - '0');
    // The limit lets 2147483648 through so that "-2147483648" can still be negated into range;
    // without the minus sign, the check after the loop turns it into 0. Stopping here also keeps a
    // long run of digits from overflowing the 64-bit value.
    if (value > int64_t{INT32_MAX} + 1) return 0;
  }
  if (!digits) return 0;
  if (negative) value = -value;
  if (value > INT32_MAX || value < INT32_MIN) return 0;
  return static_cast<int32_t>(value);
}

DataSyncInfo RemoteDataChannelImpl::syncInfo() {
  if (!syncWithMedia_) {
    base::log(base::kLogError,
              "AVMS: %s: failed to get sync info from data channel which does not sync with media , %p", kRdcTag,
              this);
    return {};
  }
  // Until the first sync frame has been accepted there is no stamp or arrival time, and the
  // default result is returned without `valid` being set.
  if (!lastSenderTimestamp_ || !lastArrivalMs_ || !timing_ || !estimator_) return {};
  DataSyncInfo info;
  info.valid = true;
  info.lastArrivalMs = *lastArrivalMs_;
  info.lastSenderTimestamp = *lastSenderTimestamp_;
  info.extraSyncValue = extraSyncValue_.value_or(0);
  // The larger figure wins: a minimum playout delay of 50 ms with a jitter estimate of 80 ms
  // reports 80.
  info.delayMs = std::max(timing_->minPlayoutDelay(), estimator_->getJitterEstimate());
  return info;
}

int64_t RemoteDataChannelImpl::nowMs() const { return clock_->TimeInMilliseconds(); }

void RemoteDataChannelImpl::setMinimumPlayout(int32_t delayMs) {
  if (!syncWithMedia_ || !timing_) {
    base::log(base::kLogError,
              "AVMS: %s: failed to set minimum playout in data channel which does not sync with media , %p",
              kRdcTag, this);
    return;
  }
  if (delayMs >= 0) timing_->setMinPlayoutDelay(delayMs);
}

}  // namespace zorva::rtc::data_channel
