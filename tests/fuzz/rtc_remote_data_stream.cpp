// The receiving end of a data stream fed as a hostile publisher may feed it:
// a description built from choices and possibly edited by the input, then
// packets (raw bytes, or well-formed headers whose numbers jump anywhere,
// with options) through the stream's frame callback, and ticks. Contracts: a
// delivered payload lies within the packet it came in; an ordered stream
// delivers each number once and only forward of the last; the queue stays
// within its bound however the numbers jump.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "fakes/nyt_stream_owner_stub.h"
#include "fuzz/fuzz_support.h"
#include "nyt/media/media_stream_meta.h"
#include "nyt/network/host_interfaces.h"
#include "nyt/stream/stream_base.h"
#include "nyt/stream/stream_serializer.h"
#include "rtc/media_transport/data_io.h"
#include "rtc/media_transport/data_stream_sender.h"
#include "rtc/media_transport/data_stream_types.h"
#include "rtc/media_transport/remote_data_stream.h"
#include "rtc/media_transport/stream_packet_info.h"

namespace {

using zorva::fuzz::check;

struct RdsFuzzClock : zorva::nyt::TransportClock {
  int64_t Now() const override { return 1000000; }
  int64_t GetGranularity() const override { return 1000; }
};

class RdsFuzzObserver : public zorva::rtc::IRemoteDataStreamObserver {
 public:
  void onRemoteDataStreamCreated(uint64_t, uint32_t, const std::string&, const zorva::rtc::DataStreamInfo&) override {}
  void onRemoteDataStreamDestroyed(uint64_t) override { ++destroyed; }
  void onRemoteDataStreamFrame(uint64_t, const zorva::rtc::DataStreamFrame& frame) override { seen(frame); }
  void onRemoteDataStreamSyncFrame(uint64_t, uint32_t sequence, const zorva::rtc::DataStreamFrame& frame) override {
    check(sequence == frame.sequence, "sync call with another number than its frame's");
    seen(frame);
  }

  bool ordered = false;
  bool any = false;
  uint32_t last = 0;
  int destroyed = 0;

 private:
  void seen(const zorva::rtc::DataStreamFrame& frame) {
    check(frame.payload.length() <= zorva::rtc::kDataStreamMaxPacketBytes, "payload longer than any packet");
    check(frame.length >= frame.payload.length(), "payload longer than its stated packet");
    if (ordered && any) {
      const uint32_t ahead = frame.sequence - last;
      // Forward of the last, by at most the receiver's half of the number
      // range (its window of late numbers is two short of a half).
      check(ahead != 0 && ahead <= 0x80000002u, "ordered stream delivered a number again or backwards");
    }
    any = true;
    last = frame.sequence;
  }
};

zorva::nyt::BufferSlice rdsFuzzSlice(std::span<const uint8_t> bytes) {
  return zorva::nyt::BufferSlice(
      zorva::nyt::BufferBlock::CreateFrom(bytes.data(), static_cast<uint32_t>(bytes.size())));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  zorva::fuzz::Choices in({data, size});
  zorva::nyt::MediaStreamMeta meta;
  const bool edited = in.byte() % 4 == 0;
  zorva::rtc::DataStreamConfig config;
  config.ordered = in.byte() & 1;
  config.syncWithMedia = in.byte() & 1;
  config.streamId = in.byte() % 8;
  config.meta = "topic";
  const uint8_t high = in.byte();
  const auto waitMs = static_cast<uint16_t>(high << 8 | in.byte());
  zorva::rtc::DataStreamSender sender(config, waitMs, 10, 7, "fuzz");
  std::vector<uint8_t> description = sender.metaBytes();
  if (edited && !description.empty()) {
    // Bytes overwritten and stretches repeated at the end: other versions,
    // flags and ids, repeated fields, lying lengths.
    for (size_t edits = in.byte() % 8; edits > 0; --edits) {
      const size_t at = in.byte() % description.size();
      if (in.byte() % 2 == 0) {
        description[at] = in.byte();
      } else {
        const size_t n = std::min<size_t>(description.size() - at, in.size(16));
        description.insert(description.end(), description.begin() + static_cast<std::ptrdiff_t>(at),
                           description.begin() + static_cast<std::ptrdiff_t>(at + n));
      }
    }
  }
  if (!meta.Parse(description)) return 0;

  RdsFuzzClock clock;
  zorva::nyt::testing::StreamOwnerStub owner;
  zorva::nyt::StreamConfig streamConfig;
  auto* stream = new zorva::nyt::StreamBase(2, &owner, nullptr, zorva::rtc::kDataStreamTypeId, {}, &clock,
                                            streamConfig);
  uint64_t nowMs = 1000;
  std::unique_ptr<zorva::rtc::RemoteDataStream> remote =
      zorva::rtc::RemoteDataStream::create(stream, meta, [&nowMs] { return nowMs; });
  if (remote == nullptr) {
    stream->Release();
    return 0;
  }
  RdsFuzzObserver observer;
  observer.ordered = remote->ordered();
  remote->setObserver(&observer);

  zorva::rtc::StreamPacketInfo info;
  info.setKind(meta.flags().width_code);
  const uint32_t top = in.byte();
  uint32_t base = top << 24 | static_cast<uint32_t>(in.byte()) << 16;
  int ops = 0;
  while (in.rest().size() > 1 && ops++ < 32) {
    const uint8_t op = in.byte();
    switch (op % 4) {
      case 0: {  // raw bytes
        // The size byte is taken first: std::min's arguments are evaluated in no set order.
        const size_t wanted = in.size(64);
        const size_t n = std::min(in.rest().size(), wanted);
        zorva::nyt::BufferSlice packet = rdsFuzzSlice(in.rest().subspan(0, n));
        for (size_t i = 0; i < n; ++i) in.byte();
        stream->InvokeFrameCallback(packet);
        break;
      }
      case 1:
      case 2: {  // a well-formed packet, its number near or far from the last
        zorva::rtc::StreamPacketHeader header;
        const uint8_t jump = in.byte();
        if (op % 4 == 2) {
          base += static_cast<uint32_t>(jump) << (in.byte() % 32);
        } else {
          base += static_cast<uint32_t>(jump % 8) - 3;
        }
        header.sequence = base;
        header.timestamp = static_cast<uint16_t>(base);
        const uint8_t options = in.byte();
        if (options & 1) header.properties.set(options >> 4, std::string(options % 7, 'o'));
        if (options & 2) header.properties.set(20 + options % 5, std::string(options % 19, 'w'));
        std::string payload(in.byte() % 48, 'p');
        header.length = static_cast<uint16_t>(info.packetHeaderSize(header) + payload.size());
        std::vector<uint8_t> bytes(header.length);
        zorva::rtc::DataWriter writer(bytes);
        if (!info.write(writer, header) || !writer.WriteBytes(payload.data(), payload.size())) break;
        zorva::nyt::BufferSlice packet = rdsFuzzSlice(bytes);
        stream->InvokeFrameCallback(packet);
        break;
      }
      default:
        nowMs += static_cast<uint64_t>(in.byte()) * 40;
        remote->tick(nowMs);
        break;
    }
    // However many packets jump ahead, the queue keeps within its bound.
    check(remote->queueSizeForTest() <= zorva::rtc::RemoteDataStream::kMaxQueuePositions,
          "queue grew beyond its bound");
  }
  remote->destroy();
  check(observer.destroyed == 1, "destroy told the observer other than once");
  remote.reset();
  // The stream's callback outlives the receiver: it must find nothing.
  const uint8_t late[] = {0x0c, 0x00, 1, 0, 0, 0, 0, 0, 'x', 'y', 'z', 'w'};
  zorva::nyt::BufferSlice packet = rdsFuzzSlice(late);
  stream->InvokeFrameCallback(packet);
  stream->Release();
  return 0;
}
