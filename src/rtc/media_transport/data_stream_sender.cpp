/*
 * Frames data packets and writes them to one transport stream. The constructor serializes the
 * stream's description once, publish opens a stream with those bytes, and send then numbers,
 * frames and writes each packet. Packet memory comes from a ring of reference-counted blocks
 * shared with the transport, and a block is rewritten only when the ring holds its last reference.
 * The stream pointer is borrowed, so close and forgetStream clear it together with the ring, and
 * send returns 2 until the next publish.
 */
#include "rtc/media_transport/data_stream_sender.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <utility>

#include "base/log/log.h"
#include "nyt/base/buffer.h"
#include "nyt/network/session.h"
#include "nyt/stream/stream_base.h"
#include "rtc/media_transport/data_io.h"
#include "xpal/xpal.h"

namespace zorva::rtc {

namespace {

// Close arguments of a data stream: no error, no detail, callbacks detached.
constexpr uint32_t kDataStreamCloseFlags = 257;

}  // namespace

DataStreamSender::DataStreamSender(const DataStreamConfig& config, uint16_t orderedWaitMs, uint16_t retryTimes,
                                   uint32_t uid, const std::string& userAccount, DataStreamTickClock clock)
    : meta_(nyt::MediaStreamMeta::V2(0, kDataStreamSerializerKind, kDataStreamStreamClass, uid, userAccount)),
      priority_(config.priority),
      streamId_(config.streamId),
      clock_(std::move(clock)) {
  meta_.SetFlags(nyt::MediaStreamMetaFlags{true, kDataStreamHeaderKind, kDataStreamMediaType});
  meta_.SetField10(nyt::MediaStreamMetaField10{config.syncWithMedia != 0, config.ordered != 0, orderedWaitMs});
  meta_.SetStringField(1, config.meta);
  meta_.SetField(nyt::MediaStreamMeta::kThirdId, static_cast<uint32_t>(config.streamId));
  meta_.SetWriterParameter(retryTimes);
  meta_.SetField(nyt::MediaStreamMeta::kPriority, kDataStreamPriority);
  // A description that cannot be written leaves metaBytes_ empty, which makes publish fail with 2
  // instead of opening a stream.
  if (!meta_.Write(metaBytes_)) metaBytes_.clear();
  // The header kind is read back from the description, so packets are framed as the meta
  // announces.
  headerInfo_.setKind(meta_.flags().width_code);
}

int DataStreamSender::publish(nyt::Session* session) {
  if (session == nullptr) return 2;
  return publishOn(metaBytes_.empty() ? nullptr : session->CreateOutgoingStream(kDataStreamTypeId, metaBytes_));
}

int DataStreamSender::publishOn(nyt::StreamBase* stream) {
  stream_ = stream;
  if (stream_ == nullptr) {
    base::log(base::kLogWarning, "[data] can not publish streamid %d, create stream failed", streamId_);
    return 2;
  }
  base::log(base::kLogInfo, "[data] publish streamid %d success", streamId_);
  // Only the low 8 bits are used: 260 becomes 4.
  if (priority_ != -1) stream_->SetPriority(static_cast<uint8_t>(priority_ & 0xFF), false);
  return 0;
}

void DataStreamSender::close(nyt::Session* session) {
  if (session == nullptr || stream_ == nullptr) return;
  // The id is read before the pointer is cleared, and the pointer is cleared before the session
  // call, so a forgetStream arriving during the close matches nothing.
  const uint16_t id = stream_->GetId();
  stream_ = nullptr;
  dropPacketPool();
  session->CloseOutgoingStream(id, 0, std::string(), kDataStreamCloseFlags);
}

void DataStreamSender::forgetStream(const nyt::Stream* stream) {
  if (stream != nullptr && stream == stream_) {
    stream_ = nullptr;
    dropPacketPool();
  }
}

void DataStreamSender::dropPacketPool() {
  for (nyt::BufferSlice& slot : pool_) slot = nyt::BufferSlice();
}

int DataStreamSender::resultForWriteStatus(uint8_t status) {
  // 0 and 2 both count as written; a status not listed becomes 9.
  switch (status) {
    case 0:
    case 2:
      return 0;
    case 1:
      return 7;
    case 3:
      return 8;
    default:
      return 9;
  }
}

nyt::BufferSlice DataStreamSender::takePacketBlock(uint32_t total) {
  if (total > kPooledBlockBytes) return nyt::BufferSlice(nyt::BufferBlock::Create(total));
  nyt::BufferSlice& slot = pool_[poolNext_];
  // The ring advances even if the slot turns out to be busy, so one slot is tried per packet and
  // the search never loops.
  poolNext_ = (poolNext_ + 1) % kPacketPoolSlots;
  nyt::BufferBlock* block = slot.block();
  if (block == nullptr || block->ref_count() != 1 || block->capacity() < total) {
    // Rounded up, so that a block fits the next packets of similar size.
    const uint32_t capacity = std::min(kPooledBlockBytes, (total + 63u) & ~63u);
    // A total of 100 gets a 128-byte block. Replacing a busy slot gives up just the pool's
    // reference; the transport's own keeps the old block alive.
    slot = nyt::BufferSlice(nyt::BufferBlock::Create(std::max(capacity, total)));
    block = slot.block();
  }
  return nyt::BufferSlice(block, 0, total);
}

int DataStreamSender::send(const DataStreamFrame& frame, uint32_t* sequenceCounter) {
  if (stream_ == nullptr) return 2;
  if (sequenceCounter == nullptr) {
    base::log(base::kLogWarning, "[data] can not send invalid packet, streamid %d", streamId_);
    return 6;
  }
  // The number is taken before the length check, so an overlong packet leaves a gap in the
  // sequence.
  const uint32_t sequence = (*sequenceCounter)++;
  const auto timestamp = static_cast<uint16_t>(clock_ ? clock_() : xpal_tick_now());
  const size_t headerBytes = headerInfo_.headerSize(frame.options);
  // Without options the header is 8 bytes, so the largest payload that passes is 16383 - 8 = 16375
  // bytes.
  const size_t total = headerBytes + frame.payload.length();
  // Longer packets would not fit the length word's 14 bits, and every
  // receiver would drop them.
  if (total > kDataStreamMaxPacketBytes) {
    base::log(base::kLogWarning, "[data] can not send invalid packet, streamid %d", streamId_);
    return 6;
  }
  // Header and payload go into the packet block in one pass.
  nyt::BufferSlice packet = takePacketBlock(static_cast<uint32_t>(total));
  uint8_t* out = packet.mutable_data();
  headerInfo_.writeTo(out, sequence, timestamp, static_cast<uint16_t>(total), frame.options);
  if (!frame.payload.empty()) std::memcpy(out + headerBytes, frame.payload.data(), frame.payload.length());
  // The packet's reference moves into the chain: the pool's and the
  // transport's are then the only ones. The chain is the sender's own and
  // emptied after the write, whatever the stream left in it.
  writeChain_.PushBack(std::move(packet));
  const uint64_t status = stream_->Write(std::move(writeChain_), 0, 4, 0);
  if (!writeChain_.empty()) writeChain_.ClearKeepingRing();
  return resultForWriteStatus(static_cast<uint8_t>(status & 0xFF));
}

}  // namespace zorva::rtc
