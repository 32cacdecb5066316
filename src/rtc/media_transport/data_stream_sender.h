// The sending side of one local data stream id: its description, the
// universal-transport stream it writes to, the numbering and framing of
// each packet and the mapping of the stream's write status.
//
// Packet on the stream (little-endian; the stream packet header of kind 2):
//   | 0      | 2    | length word: bits 0-13 whole packet length; bit 15 options follow |
//   | 2      | 4    | sequence                                                          |
//   | 6      | 2    | timestamp: the engine tick in ms, low 16 bits                     |
//   | 8      | 1    | options mode (0 compact, 1 wide), only with bit 15                |
//   | 9      | 1    | options size                                                      |
//   | 10     | size | option entries in ascending key order                             |
//   | 8/10+n | rest | payload                                                           |
//
// Main queue only.
#ifndef ZP_RTC_MEDIA_TRANSPORT_DATA_STREAM_SENDER_H
#define ZP_RTC_MEDIA_TRANSPORT_DATA_STREAM_SENDER_H

#include <cstdint>
#include <string>
#include <vector>

#include "nyt/base/buffer.h"
#include "nyt/media/media_stream_meta.h"
#include "rtc/media_transport/data_stream_types.h"
#include "rtc/media_transport/stream_packet_info.h"

namespace zorva::nyt {
class Session;
class Stream;
class StreamBase;
}  // namespace zorva::nyt

namespace zorva::rtc {

class DataStreamSender {
 public:
  // Builds the description from the request; `orderedWaitMs` and
  // `retryTimes` are the call's settings (see data_stream_types.h).
  DataStreamSender(const DataStreamConfig& config, uint16_t orderedWaitMs, uint16_t retryTimes, uint32_t uid,
                   const std::string& userAccount, DataStreamTickClock clock = {});
  DataStreamSender(const DataStreamSender&) = delete;
  DataStreamSender& operator=(const DataStreamSender&) = delete;

  // Opens the stream on `session` (not owned; may be null). 0 opened; 2 no
  // session or the session gave no stream.
  int publish(nyt::Session* session);
  // Writes to `stream` (not owned), which the caller opened with
  // metaBytes() elsewhere (an in-memory stream, for instance). 0 taken; 2
  // for null.
  int publishOn(nyt::StreamBase* stream);
  // Closes the open stream on `session`; nothing without either.
  void close(nyt::Session* session);
  // The transport saw `stream` close: when it is this sender's, forget it
  // (later sends return 2 until the id is published again).
  void forgetStream(const nyt::Stream* stream);
  // Numbers (taking *sequenceCounter and incrementing it, also when the
  // packet cannot be composed), frames and writes one packet. 0 written;
  // 2 not published; 6 the packet cannot be composed (too long for the
  // length word, or no counter); 7, 8 or 9 from the stream's write status.
  // A packet longer than one transport stream frame holds is cut into
  // pieces by the stream and joined again by the receiving one.
  int send(const DataStreamFrame& frame, uint32_t* sequenceCounter);

  const nyt::MediaStreamMeta& meta() const { return meta_; }
  const std::vector<uint8_t>& metaBytes() const { return metaBytes_; }
  nyt::StreamBase* stream() const { return stream_; }
  int32_t streamId() const { return streamId_; }

  // The write status of the stream mapped to a send result.
  static int resultForWriteStatus(uint8_t status);

 private:
  // Packet blocks are recycled: the sender keeps the last kPacketPoolSlots
  // it wrote and reuses one once the transport has let it go (the sender's
  // reference the only one left), so that a stream whose packets are
  // acknowledged in time writes without allocating. The slot after the last
  // one used is tried, the oldest packet, which the transport is the most
  // likely to have finished with.
  static constexpr size_t kPacketPoolSlots = 32;
  // Larger packets get a block of their own, so that the pool stays small.
  static constexpr uint32_t kPooledBlockBytes = 2048;
  // A packet of `total` bytes over the start of a free pooled block, or
  // over a new one.
  nyt::BufferSlice takePacketBlock(uint32_t total);
  // Lets the pooled blocks go (those the transport still holds live on
  // until it is done with them), for a sender without a stream.
  void dropPacketPool();

  nyt::MediaStreamMeta meta_;
  std::vector<uint8_t> metaBytes_;
  nyt::StreamBase* stream_ = nullptr;  // owned by the session; null until published
  StreamPacketInfo headerInfo_;
  int32_t priority_ = -1;
  int32_t streamId_ = 0;
  DataStreamTickClock clock_;
  nyt::BufferSlice pool_[kPacketPoolSlots];  // whole blocks, written or free
  nyt::BufferChain writeChain_;  // empty between sends
  size_t poolNext_ = 0;
};

}  // namespace zorva::rtc

#endif  // ZP_RTC_MEDIA_TRANSPORT_DATA_STREAM_SENDER_H
