// What a connection sends for its owner: audio frames, peer messages,
// control broadcasts, data-stream messages, custom reports and counters.
#include <atomic>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/log/log.h"
#include "base/xpal_wrappers.h"
#include "commons/diag/trace_event.h"
#include "rtc/connection/rtc_connection_impl.h"
#include "rtc/media_transport/media_records.h"
#include "service/data_stream_allocator.h"
#include "service/engine_call_context.h"
#include "service/rtc_context.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/common_header.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/transport_feedback.h"
#include "webrtc/rtc_base/buffer.h"

namespace zorva::rtc {

namespace {

constexpr const char* kSendTag = "[CON]";
constexpr int kSendApiTrace = 0x80000;
// A peer message of this type carries an RTCP transport-feedback packet.
constexpr uint32_t kTransportFeedbackMessageType = 100;
constexpr int kBroadcasterRole = 1;
constexpr int kAudienceRole = 2;
constexpr int kCongestionControlPelo2 = 3;
// Of all stream-message calls in the process, the first this many log.
constexpr uint32_t kStreamMessageLogLines = 32;
std::atomic<uint32_t> gStreamMessageLogCount{0};

std::string sendText(const char* text) { return text != nullptr ? text : ""; }

}  // namespace

void resetStreamMessageLogCountForTest() { gStreamMessageLogCount.store(0); }

// ---- audio frames, peer messages, broadcasts ---------------------------------------

int RtcConnectionImpl::sendAudioFrame(const SAudioFrame& frame, int) {
  const commons::ScopedTraceEvent trace(kSendApiTrace, "RtcConnectionImpl::sendAudioFrame",
                                        "frame.seq", frame.sequence);
  if (!isConnected()) return -113;
  if (!taskRefs_[0]) return 0;
  auto shared = std::make_shared<SAudioFrame>(frame);
  // Posted as one task under the first task reference, with no body wrapped
  // around it: every 10 ms frame costs the caller one closure fewer.
  base::runOnQueue(xpal_mpq_main(), taskRefs_[0]->refId(), "sendAudioFrame",
                   [this, shared = std::move(shared)](uint64_t, void* robj) {
                     if (!base::isFreeOnly(robj)) sendAudioFrameInternal(shared);
                   });
  return 0;
}

void RtcConnectionImpl::sendAudioFrameInternal(const std::shared_ptr<SAudioFrame>& frame) {
  const commons::ScopedTraceEvent trace(
      kSendApiTrace, "RtcConnectionImpl::sendAudioFrame(inner_task)", "frame.seq", frame->sequence);
  ICallContextOperations* ops = callOperations();
  if (ops == nullptr) return;
  // The capture tick, in ms; only the pelo2 congestion control keeps the
  // frame's own.
  if (frame->sendTick == 0 || ccType_ != kCongestionControlPelo2) frame->sendTick = xpal_tick_now();
  if (localUser_) localUser_->attachAudioMetadata(*frame);
  if (!ops->hasCallManager()) return;
  ops->sendAudioFrame(frame);
  if (!firstAudioFrameSent_) {
    firstAudioFrameSent_ = true;
    ops->emitFirstAudioFrameSent(frame->codec);
  }
}

int RtcConnectionImpl::sendPeerMessage(PeerMessageRecord&& message) {
  if (!isConnected()) return -113;
  auto shared = std::make_shared<PeerMessageRecord>(std::move(message));
  postOnTaskRef(2, "sendPeerMessage",
                [this, shared = std::move(shared)] { sendPeerMessageInternal(*shared); });
  return 0;
}

void RtcConnectionImpl::sendPeerMessageInternal(PeerMessageRecord& message) {
  const commons::ScopedTraceEvent trace(kSendApiTrace, "RtcConnectionImpl::sendPeerMessage");
  ICallContextOperations* ops = callOperations();
  if (ops == nullptr) return;
  if (message.type == kTransportFeedbackMessageType) {
    if (role_.load() != kBroadcasterRole) return;
    // The message holds exactly one RTCP packet: transport-wide feedback.
    webrtc::rtcp::RtcpCommonHeader header;
    webrtc::rtcp::TransportFeedback feedback;
    const auto* bytes = reinterpret_cast<const uint8_t*>(message.payload.data());
    const size_t size = message.payload.size();
    if (!header.Parse(bytes, size) || header.packet_size() != size ||
        header.type() != webrtc::rtcp::TransportFeedback::kPacketType ||
        header.fmt() != webrtc::rtcp::TransportFeedback::kFeedbackMessageType || !feedback.Parse(header)) {
      // Never rewritten in part: a packet that does not parse is not sent.
      base::log(base::kLogWarning,
                "this: %p, %s: peer message of type %u is not a transport feedback packet "
                "(%zu bytes), dropped",
                static_cast<void*>(this), kSendTag, message.type, message.payload.size());
      return;
    }
    feedback.SetSenderSsrc(static_cast<uint32_t>(getLocalUid()));
    const ::rtc::Buffer rewritten = feedback.Build();
    if (rewritten.size() == 0) {
      base::log(base::kLogWarning,
                "this: %p, %s: transport feedback packet cannot be written again, dropped",
                static_cast<void*>(this), kSendTag);
      return;
    }
    message.payload.assign(reinterpret_cast<const char*>(rewritten.data()), rewritten.size());
  }
  if (!ops->hasCallManager()) return;
  if (message.uid == 0) message.uid = ops->getUidByUserAccount(message.userAccount);
  ops->sendPeerMessage(message);
}

int RtcConnectionImpl::sendControlBroadcastPacket(std::string&& payload) {
  if (!isConnected()) return -113;
  auto shared = std::make_shared<std::string>(std::move(payload));
  postOnTaskRef(2, "sendControlBroadcastPacket", [this, shared = std::move(shared)] {
    sendControlBroadcastPacketInternal(*shared);
  });
  return 0;
}

void RtcConnectionImpl::sendControlBroadcastPacketInternal(const std::string& payload) {
  const commons::ScopedTraceEvent trace(kSendApiTrace,
                                        "RtcConnectionImpl::sendControlBroadcastPacket");
  ICallContextOperations* ops = callOperations();
  if (ops != nullptr && ops->hasCallManager()) ops->sendControlBroadcastPacket(payload);
}

// ---- data streams ----------------------------------------------------------------------

int RtcConnectionImpl::createDataStream(int* streamId, bool reliable, bool ordered, bool sync) {
  const commons::ScopedTraceEvent trace(kSendApiTrace, "RtcConnectionImpl::createDataStream");
  base::log(base::kLogInfo, "this: %p, %s: createDataStream reliable:%d, ordered:%d, sync:%d",
            static_cast<void*>(this), kSendTag, reliable, ordered, sync);
  if (streamId == nullptr) return -2;
  if (reliable && !ordered) return -4;
  return runSyncTask("createDataStream", [this, streamId, reliable, ordered, sync] {
    return createDataStreamInternal(streamId, reliable, ordered, sync);
  });
}

int RtcConnectionImpl::createDataStreamInternal(int* streamId, bool reliable, bool ordered,
                                                bool sync) {
  if (streamId == nullptr) return -2;
  if (reliable && !ordered) return -4;
  if (!context_) return -7;
  uint16_t id = 0;
  if (context_->dataStreams().allocate(reliable, ordered, sync, id) != 0) {
    base::log(base::kLogError, "this: %p, failed to allocate stream id", static_cast<void*>(this));
    return -116;
  }
  *streamId = id;
  return 0;
}

int RtcConnectionImpl::sendStreamMessage(int streamId, const char* data, size_t length,
                                         xpal_ref_t ref) {
  const commons::ScopedTraceEvent trace(kSendApiTrace, "RtcConnectionImpl::sendStreamMessage");
  if (gStreamMessageLogCount.load(std::memory_order_relaxed) <= kStreamMessageLogLines) {
    const uint32_t n = gStreamMessageLogCount.fetch_add(1, std::memory_order_relaxed);
    if (n < kStreamMessageLogLines) {
      base::log(base::kLogInfo, "this: %p, %s: sendStreamMessage streamId:%d, length:%zu",
                static_cast<void*>(this), kSendTag, streamId, length);
    } else if (n == kStreamMessageLogLines) {
      base::log(base::kLogInfo,
                "this: %p, %s: sendStreamMessage streamId:%d, length:%zu (ignore to avoid too "
                "many logs)",
                static_cast<void*>(this), kSendTag, streamId, length);
    }
  }
  if (data == nullptr || length == 0) return -2;
  if (length > DataStreamAllocator::kMaxMessageBytes) return -114;
  if (ref > 0) {
    return postCallerTask("sendStreamMessage", ref,
                          [this, streamId, payload = std::string(data, length)]() mutable {
                            return sendStreamMessageInternal(streamId, payload);
                          });
  }
  // Without a caller reference nobody hears the result: the message goes in
  // one task under the own reference, with no body wrapped around it (one
  // allocation fewer per message on the caller's thread).
  if (!ownRef_) return -1;
  const int rc = base::runOnQueue(
      xpal_mpq_main(), ownRef_->refId(), "sendStreamMessage",
      [this, streamId, payload = std::string(data, length)](uint64_t, void* robj) mutable {
        if (!base::isFreeOnly(robj)) sendStreamMessageInternal(streamId, payload);
      });
  return rc != 0 ? -1 : 0;
}

int RtcConnectionImpl::sendStreamMessageInternal(int streamId, const char* data, size_t length) {
  if (data == nullptr || length == 0) return -2;
  if (length > DataStreamAllocator::kMaxMessageBytes) return -114;
  std::string payload(data, length);
  return sendStreamMessageInternal(streamId, payload);
}

int RtcConnectionImpl::sendStreamMessageInternal(int streamId, std::string& payload) {
  if (payload.empty()) return -2;
  if (payload.size() > DataStreamAllocator::kMaxMessageBytes) return -114;
  if (streamId <= 0 || streamId > 0xFFFF) return -2;
  // The streams live in the engine context: without it no id was ever
  // handed out.
  if (!context_) return -2;
  const auto id = static_cast<uint16_t>(streamId);
  ICallContextOperations* ops = callOperations();
  int32_t seq = 0;
  // Both windows are checked before the call's state, but a message is
  // counted (and numbered) only once it is certain to be handed on.
  const int admitted = context_->dataStreams().admit(
      id, payload.size(), xpal_tick_now(),
      [ops] {
        if (ops == nullptr) return -7;
        if (ops->callClientRole() == kAudienceRole) return -9;
        if (!ops->inCall()) return -113;
        return 0;
      },
      seq);
  if (admitted != 0) return admitted;
  return ops->sendStreamMessage(id, seq, payload);
}

// ---- custom reports and counters ---------------------------------------------------

int RtcConnectionImpl::sendCustomReportMessage(const char* id, const char* category,
                                               const char* event, const char* label, int value,
                                               xpal_ref_t ref) {
  CustomReportRecord message;
  message.id = sendText(id);
  message.category = sendText(category);
  message.event = sendText(event);
  message.label = sendText(label);
  message.value = value;
  base::log(base::kLogInfo, "this: %p, %s: id:%s, category:%s, event:%s, label:%s, value:%d",
            static_cast<void*>(this), kSendTag, message.id.c_str(), message.category.c_str(),
            message.event.c_str(), message.label.c_str(), value);
  return postCallerTask("sendCustomReportMessage", ref, [this, message = std::move(message)] {
    return sendCustomReportMessageInternal(message);
  });
}

int RtcConnectionImpl::reportOrvidCounters(const int* ids, const int* values, int count,
                                           const char* userAccount) {
  if (ids == nullptr || values == nullptr || count <= 0) return -2;
  std::vector<std::pair<int32_t, int32_t>> pairs;
  pairs.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) pairs.emplace_back(ids[i], values[i]);
  ICallContextOperations* ops = callOperations();
  if (ops == nullptr) return -2;
  const uint32_t uid = ops->getUidByUserAccount(sendText(userAccount));
  if (uid == 0) return -2;
  if (!ops->inCall()) {
    base::log(base::kLogError, "this: %p, failed to report Orvid counters",
              static_cast<void*>(this));
    return -8;
  }
  ops->emitCounters(uid, pairs);
  return 0;
}

}  // namespace zorva::rtc
