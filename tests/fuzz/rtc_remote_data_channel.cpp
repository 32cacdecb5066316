// A remote data channel fed arbitrary frames on both of its paths: option
// values of any length, payloads marked compressed that may or may not be
// zlib, sync stamps of any size, with sync-source calls between. Contracts:
// nothing delivered is larger than the inflation limit, a compressed frame
// is delivered only as what its payload inflates to, and the sync state is
// valid only once a sync frame was taken.
//
// Input: repeated records of
//   u8 flags (bit 0 sync path, bit 1 option 0, bit 2 option 1, bit 3 a
//   sync-source call), [u8 n, n bytes of option 0], [u8 n, n bytes of
//   option 1], [u8 delay], u16 length (little-endian), payload bytes.
#include <cstdint>
#include <span>
#include <string>

#include "commons/compression.h"
#include "fuzz/fuzz_support.h"
#include "nyt/base/buffer.h"
#include "rtc/data_channel/remote_data_channel.h"

namespace {

using zorva::rtc::data_channel::IRemoteDataChannelObserver;
using zorva::rtc::data_channel::RemoteDataChannelImpl;

class FuzzRdcChannel final : public RemoteDataChannelImpl {
 public:
  using RemoteDataChannelImpl::RemoteDataChannelImpl;
  void AddRef() const override {}
  bool Release() const override { return true; }
  bool HasOneRef() const override { return true; }
};

class FuzzRdcObserver : public IRemoteDataChannelObserver {
 public:
  void onRemoteChannelAdded(const std::string&, int32_t, const std::string&) override {}
  void onRemoteChannelRemoved(const std::string&, int32_t) override {}
  void onRemoteChannelData(const std::string&, int32_t, const std::string&, std::string_view payload) override {
    zorva::fuzz::check(payload.size() <= zorva::commons::kMaxUncompressedSize, "delivered beyond the limit");
    last.assign(payload.data(), payload.size());
    ++delivered;
  }
  std::string last;
  int delivered = 0;
};

std::string takeBytes(zorva::fuzz::Choices& in, size_t n) {
  std::string out;
  for (size_t i = 0; i < n && in.rest().size() > 0; ++i) out.push_back(static_cast<char>(in.byte()));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zorva::fuzz::Choices in(std::span(data, size));
  FuzzRdcObserver observer;
  // The plain channel reports; the sync one has no observer (and so no
  // poll timer) and is read through its sync source.
  FuzzRdcChannel plain("12", 1, &observer);
  FuzzRdcChannel synced("34", 2, nullptr);
  zorva::rtc::DataStreamInfo info;
  info.streamId = 1;
  plain.onRemoteDataStreamCreated(1, 12, "12", info);
  info.streamId = 2;
  info.sync = 1;
  synced.onRemoteDataStreamCreated(2, 34, "34", info);
  bool syncTaken = false;
  uint32_t seq = 0;
  while (in.rest().size() > 0) {
    const uint8_t flags = in.byte();
    zorva::rtc::DataStreamFrame frame;
    std::string flag;
    if (flags & 2) {
      flag = takeBytes(in, in.byte() % 9);
      frame.options.set(zorva::rtc::kDataStreamOptionCompressed, flag);
    }
    if (flags & 4) frame.options.set(zorva::rtc::kDataStreamOptionSyncTimestamp, takeBytes(in, in.byte() % 9));
    if (flags & 8) synced.setMinimumPlayout(static_cast<int8_t>(in.byte()) * 8);
    size_t length = in.byte();
    length |= static_cast<size_t>(in.byte()) << 8;
    const std::string payload = takeBytes(in, length);
    if (!payload.empty()) {
      frame.payload = zorva::nyt::BufferSlice(
          zorva::nyt::BufferBlock::CreateFrom(payload.data(), static_cast<uint32_t>(payload.size())));
    }
    if (flags & 1) {
      synced.onRemoteDataStreamSyncFrame(2, seq++, frame);
      const zorva::rtc::DataSyncInfo sync = synced.syncInfo();
      syncTaken = syncTaken || sync.valid;
      zorva::fuzz::check(!sync.valid || sync.delayMs >= 0, "negative sync delay");
    } else {
      const int before = observer.delivered;
      plain.onRemoteDataStreamFrame(1, frame);
      const bool compressed = !flag.empty() && (static_cast<uint8_t>(flag[0]) & 1U) != 0;
      if (observer.delivered != before && compressed) {
        std::string inflated;
        zorva::fuzz::check(zorva::commons::uncompressBuffer(payload, inflated) == 0 && inflated == observer.last,
                           "a compressed frame delivered as something else");
      }
      if (observer.delivered != before && !compressed) {
        zorva::fuzz::check(observer.last == payload, "a plain frame changed on the way");
      }
    }
  }
  zorva::fuzz::check(syncTaken || !synced.syncInfo().valid, "sync state valid without a sync frame");
  plain.detach();
  synced.detach();
  return 0;
}
