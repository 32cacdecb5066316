#include "rtc/data_channel/local_data_channel.h"

#include <utility>

#include "base/log/log.h"
#include "nyt/base/buffer.h"
#include "rtc/data_channel/data_stream_frame.h"
#include "rtc/data_channel/data_stream_manager.h"
#include "service/ref_counted_object.h"

namespace zorva::rtc::data_channel {

namespace {

constexpr const char* kLdcTag = "[LDC]";
// Milliseconds from 1900 (NTP's epoch) to 1970.
constexpr int64_t kLdcNtpEpochOffsetMs = 2208988800000LL;

std::string ldcLittleEndian32(uint32_t v) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return out;
}

nyt::BufferSlice ldcSliceOf(const void* data, size_t length) {
  return nyt::BufferSlice(nyt::BufferBlock::CreateFrom(data, static_cast<uint32_t>(length)));
}

bool ldcRefuseLength(const void* data, size_t length, const void* self) {
  if (data == nullptr || length == 0) {
    base::log(base::kLogError, "%s: send empty data packet: length = %zu, %p", kLdcTag, length, self);
    return true;
  }
  if (length > ILocalDataChannel::kMaxPayloadBytes) {
    // Receivers inflate into at most this much: a longer message would be
    // reported sent and then dropped by every one of them.
    base::log(base::kLogError, "%s: send data packet too large: length = %zu, limit = %zu, %p", kLdcTag,
              length, ILocalDataChannel::kMaxPayloadBytes, self);
    return true;
  }
  return false;
}

}  // namespace

int64_t ntpTimeMs() { return xpal_time_ms() + kLdcNtpEpochOffsetMs; }

LocalDataChannelImpl::LocalDataChannelImpl(const DataChannelConfig& config)
    : syncWithMedia_(config.syncWithAudio),
      ordered_(config.ordered),
      compressionThreshold_(config.compressionLength),
      channelId_(config.channelId),
      priority_(config.priority),
      ref_(new base::XpalRefObject()) {}

LocalDataChannelImpl::~LocalDataChannelImpl() = default;

int LocalDataChannelImpl::sendDataPacket(const char* data, size_t length, uint64_t captureTimeMs,
                                         int64_t ares) {
  if (ldcRefuseLength(data, length, this)) return -2;
  std::string copy(data, length);
  return post("sendDataPacket", ares, [this, copy = std::move(copy), captureTimeMs] {
    return sendOnMain(reinterpret_cast<const uint8_t*>(copy.data()), copy.size(), captureTimeMs);
  });
}

int LocalDataChannelImpl::setMetaData(const char* data, size_t length, int64_t ares) {
  std::string copy = data != nullptr ? std::string(data, length) : std::string();
  // On the main queue the meta is set at once: a caller there that sets the
  // meta and then publishes (both on that queue) must publish with it, not
  // before it.
  if (xpal_mpq_main() > 0 && xpal_mpq_this() == xpal_mpq_main()) {
    const int result = setMetaOnMain(std::move(copy));
    if (ares >= 1) xpal_ares_complete(ares, result);
    return 0;
  }
  return post("setMetaData", ares, [this, copy = std::move(copy)]() mutable { return setMetaOnMain(std::move(copy)); });
}

int LocalDataChannelImpl::post(const char* name, int64_t ares, std::function<int()> body) {
  // The task runs under the channel's own reference, so that it runs
  // free-only once the channel is gone; the caller's result is bound to
  // that reference, so that a wait on it ends then too.
  if (ares >= 1 && xpal_ref_set_scope(ares, ref_->refId()) != 0) return -1;
  const int rc = base::runOnQueue(xpal_mpq_main(), ref_->refId(), name,
                                  [body = std::move(body), ares](uint64_t, void* robj) {
                                    if (base::isFreeOnly(robj)) return;
                                    const int result = body();
                                    if (ares >= 1) xpal_ares_complete(ares, result);
                                  });
  return rc != 0 ? -1 : 0;
}

int LocalDataChannelImpl::sendOnMain(const uint8_t* data, size_t length, uint64_t captureTimeMs) {
  if (ldcRefuseLength(data, length, this)) return -2;
  if (stream_ == nullptr) {
    base::log(base::kLogError, "%s: failed to send data packet on a unpublished channel, %p", kLdcTag, this);
    return -1;
  }
  DataStreamFrame frame;
  bool compressed = false;
  if (compressionThreshold_ >= 1 && length >= static_cast<size_t>(compressionThreshold_)) {
    if (deflater_.compress(data, length, frame.payload) == 0) {
      // A refused option is left out; the frame still goes.
      frame.options.set(kDataStreamOptionCompressed, ldcLittleEndian32(1));
      compressed = true;
    }
  }
  if (!compressed) frame.payload = ldcSliceOf(data, length);
  if (syncWithMedia_) {
    int64_t stamp = ntpTimeMs();
    if (captureTimeMs != 0) {
      stamp += static_cast<int64_t>(captureTimeMs) - static_cast<int64_t>(xpal_tick_now());
    }
    frame.options.set(kDataStreamOptionSyncTimestamp, ldcLittleEndian32(static_cast<uint32_t>(stamp)));
  }
  return stream_->send(frame) ? 0 : -1;
}

int LocalDataChannelImpl::setMetaOnMain(std::string meta) {
  if (stream_ != nullptr) {
    base::log(base::kLogError, "%s: failed to set mete on at published channel", kLdcTag);
    return -1;
  }
  meta_ = std::move(meta);
  return 0;
}

ILocalDataChannel* newLocalDataChannel(const DataChannelConfig& config) {
  return new service::RefCountedObject<LocalDataChannelImpl>(config);
}

}  // namespace zorva::rtc::data_channel
