// Reliable streams: ordered delivery, refusal and pull reads, coalescing,
// graceful close and the limits of what a write or a peer may make it hold.
#include <gtest/gtest.h>

#include <cstring>

#include "fakes/loopback_stream_link.h"
#include "nyt/base/data_writer.h"
#include "nyt/stream/reliable_stream.h"
#include "nyt_log_capture.h"

namespace zorva::nyt {
namespace {

using testing::LoopbackStreamLink;
using testing::LoopbackWireOptions;
using testing::WireFate;

// Drives a pair of reliable streams over a loopback link on simulated time and checks order,
// buffering limits and closing. Open builds the pair and must come first in a test: out_ sends
// from a bounded cache, in_ passes data to a callback that collects it in chunks_. Tests write
// through WriteText, often with a script that holds frames so that nothing is acknowledged until
// the test says so, or feed hand-made frames from PeerFrame straight into the receiving end. The
// bulk test instead checks a byte pattern computed from the position in the stream.
uint8_t ReliablePatternByte(uint64_t i) { return static_cast<uint8_t>(i * 31 + (i >> 9)); }

struct ReliableOptions {
  uint32_t cache_bytes = 10485760;
  bool coalesce = false;
  LoopbackWireOptions wire;
};

class ReliableStreamTest : public ::testing::Test {
 protected:
  static constexpr uint16_t kId = 2;

  void Open(const ReliableOptions& o = {}) {
    link_ = std::make_unique<LoopbackStreamLink>(platform_, o.wire);
    const uint64_t b = 32768 | (uint64_t{32768} << 32);
    // Bit 40 switches coalescing on; the rest of the value is fixed, and both ends get the same
    // one.
    const uint64_t d = 16777216 | (uint64_t{1} << 32) | (uint64_t{o.coalesce ? 1u : 0u} << 40);
    out_ = new ReliableStream(kId, &link_->a(), 2, {}, link_->clock(), 2, 0, b, o.cache_bytes, d);
    in_ = new ReliableStream(kId, &link_->b(), 2, {}, link_->clock(), 1, 0, b, 0, d);
    link_->a().Attach(out_);
    link_->b().Attach(in_);
    in_->SetFrameCallback(
        [this](BufferSlice& data) {
          // Each refusal uses up one count, so a value of 1 turns away the first offer and accepts
          // the next.
          if (refuse_next_ > 0) {
            --refuse_next_;
            return false;
          }
          chunks_.push_back(std::string(reinterpret_cast<const char*>(data.data()), data.length()));
          return true;
        },
        0);
  }

  void TearDown() override {
    if (out_ != nullptr) out_->Release();
    if (in_ != nullptr) in_->Release();
  }

  uint64_t WriteText(const std::string& text, uint8_t flags = 0) {
    BufferChain chain(BufferSlice(BufferBlock::CreateFrom(text.data(), static_cast<uint32_t>(text.size()))));
    // The result packs a code and a byte count, read with WriteResultCode and WriteResultBytes.
    return out_->Write(std::move(chain), flags, 0, 0);
  }

  // A frame of sequence `s` as the peer's reliable serializer writes it.
  static StreamFrame PeerFrame(uint16_t s, uint64_t offset, const std::string& data) {
    // 2 bytes of sequence and at most 8 of variable-length offset fit exactly.
    uint8_t header[10];
    DataWriter w(header, sizeof(header));
    w.WriteUInt16(s);
    w.WriteVarInt62(offset);
    std::string bytes(reinterpret_cast<const char*>(header), w.length());
    bytes += data;
    StreamFrame f;
    f.stream_id = kId;
    f.payload.PushBack(BufferSlice(BufferBlock::CreateFrom(bytes.data(), static_cast<uint32_t>(bytes.size()))));
    return f;
  }

  size_t SentWithPayload() const {
    size_t n = 0;
    for (const StreamFrame& f : link_->a().sent) n += !f.payload.empty();
    return n;
  }

  sim::SimPlatform platform_;
  std::unique_ptr<LoopbackStreamLink> link_;
  ReliableStream* out_ = nullptr;
  ReliableStream* in_ = nullptr;
  std::vector<std::string> chunks_;
  int refuse_next_ = 0;
};

TEST_F(ReliableStreamTest, TenMegabytesArriveByteExactAndInOrderOverALossyWire) {
  ReliableOptions o;
  o.wire.loss = 0.05;
  o.wire.reorder = 0.2;
  o.wire.seed = 3;
  Open(o);
  constexpr uint64_t kTotal = 10 * 1000 * 1000;
  uint64_t written = 0, checked = 0;
  bool intact = true;
  // Replaces the collecting callback, so the ten megabytes are compared on arrival instead of
  // being stored.
  in_->SetFrameCallback(
      [&](BufferSlice& data) {
        for (uint32_t i = 0; i < data.length() && intact; ++i) intact = data.data()[i] == ReliablePatternByte(checked + i);
        checked += data.length();
        return true;
      },
      0);
  std::vector<uint8_t> block(64 * 1024);
  std::function<void()> pump = [&] {
    while (written < kTotal) {
      // Staying within GetWritableBytes is what lets the check below expect kOk rather than a
      // truncated or refused write.
      const uint32_t n = static_cast<uint32_t>(
          std::min<uint64_t>({kTotal - written, block.size(), out_->GetWritableBytes()}));
      if (n == 0) break;
      // i * 31 alone repeats every 256 bytes; i >> 9 adds one more each 512, so byte 0 is 0 but
      // byte 512 is 1, and data displaced by a whole 512-byte block is noticed.
      for (uint32_t i = 0; i < n; ++i) block[i] = ReliablePatternByte(written + i);
      BufferChain chain(BufferSlice(BufferBlock::CreateFrom(block.data(), n)));
      const uint64_t result = out_->Write(std::move(chain), 0, 0, 0);
      // A failed ASSERT only leaves this lambda, without scheduling another round; the run below
      // then stops at its time limit at the latest.
      ASSERT_EQ(WriteResultCode(result), WriteResult::kOk);
      written += WriteResultBytes(result);
    }
    // A full sender tries again after 1 ms. The scheduled copy still refers to pump and the other
    // locals, so they must live until the run is over.
    if (written < kTotal) platform_.Schedule(platform_.now() + 1000, pump);
  };
  pump();
  platform_.RunUntil([&] { return checked == kTotal || !intact; }, platform_.now() + 120000000);
  EXPECT_TRUE(intact);
  EXPECT_EQ(checked, kTotal);
  EXPECT_GT(link_->lost(), 0u);
  EXPECT_EQ(in_->frames_beyond_window(), 0u);
}

TEST_F(ReliableStreamTest, FramesWaitForTheHoleBeforeThem) {
  Open();
  const char* order = "012534";
  for (const char* c = order; *c != 0; ++c) {
    const int s = *c - '0';
    // Each frame carries one byte, so offset and sequence are equal.
    StreamFrame f = PeerFrame(static_cast<uint16_t>(s), s * 1, std::string(1, *c));
    link_->b().DeliverFrame(f);
    if (s == 5) {
      EXPECT_EQ(chunks_.size(), 3u) << "5 waits for 3 and 4";
    }
    if (s == 3) {
      EXPECT_EQ(chunks_.size(), 4u);
    }
  }
  EXPECT_EQ(chunks_, (std::vector<std::string>{"0", "1", "2", "3", "4", "5"}));
  EXPECT_EQ(in_->expected_sequence(), 6u);
}

TEST_F(ReliableStreamTest, OldNewAndFarAheadFrames) {
  testing::NytLogCapture log;
  Open();
  struct Arrivals : StreamObserver {
    void OnFrameArrived(uint32_t, bool accepted) override { verdicts.push_back(accepted); }
    std::vector<bool> verdicts;
  } arrivals;
  in_->SetObserver(&arrivals);
  for (uint16_t s = 0; s < 3; ++s) link_->b().DeliverFrame(PeerFrame(s, s, "x"));
  // Expected 3: 2 and 3 - 32766 are old; 3 - 32767 and 3 - 32768 count as new.
  link_->b().DeliverFrame(PeerFrame(2, 2, "x"));
  // 3 - 32766 wraps to 32773, which is 32770 ahead of 3 and treated as old.
  link_->b().DeliverFrame(PeerFrame(static_cast<uint16_t>(3 - 32766), 0, "x"));
  EXPECT_FALSE(log.Contains(2, "[NYT]Reliable(2) Lost too much frames, expected: 3, received: 32773"));
  // Wraps to 32772, one step closer at 32769 ahead, and is taken as new.
  link_->b().DeliverFrame(PeerFrame(static_cast<uint16_t>(3 - 32767), 0, "x"));
  EXPECT_TRUE(log.Contains(2, "[NYT]Reliable(2) Lost too much frames, expected: 3, received: 32772"));
  link_->b().DeliverFrame(PeerFrame(static_cast<uint16_t>(3 - 32768), 0, "x"));
  EXPECT_EQ(arrivals.verdicts, (std::vector<bool>{true, true, true, false, false, true, true}));
  // The slots reach from 3 to 32772, and 32772 - 3 + 1 = 32770; 32771 falls inside them.
  EXPECT_EQ(in_->reorder_slots(), 32770u);
}

TEST_F(ReliableStreamTest, AFrame150AheadIsStoredAndLogged) {
  testing::NytLogCapture log;
  Open();
  link_->b().DeliverFrame(PeerFrame(150, 150, "late"));
  EXPECT_TRUE(log.Contains(2, "[NYT]Reliable(2) Lost too much frames, expected: 0, received: 150"));
  // Slots 0 to 150, of which only the last is filled.
  EXPECT_EQ(in_->reorder_slots(), 151u);
  EXPECT_TRUE(chunks_.empty());
}

TEST_F(ReliableStreamTest, RefusedFramesAreReadAgain) {
  // Mode 0: the next delivery check offers the head again.
  Open();
  refuse_next_ = 1;
  link_->b().DeliverFrame(PeerFrame(0, 0, "a"));
  EXPECT_TRUE(chunks_.empty());
  // The arrival of frame 1 prompts a fresh offer of "a", which is still the head, and only then
  // can "b" follow.
  link_->b().DeliverFrame(PeerFrame(1, 1, "b"));
  EXPECT_EQ(chunks_, (std::vector<std::string>{"a", "b"}));
}

TEST_F(ReliableStreamTest, ModeOneWaitsForAPullReadAndAShortReadShortensTheHead) {
  Open();
  std::vector<std::string> got;
  in_->SetFrameCallback([&](BufferSlice&) { return false; }, 1);
  link_->b().DeliverFrame(PeerFrame(0, 0, "hello"));
  link_->b().DeliverFrame(PeerFrame(1, 5, "world"));
  std::vector<BufferSlice> out;
  EXPECT_TRUE(in_->ReadStreamData(&out, 3));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(out[0].data()), out[0].length()), "hel");
  EXPECT_EQ(in_->expected_sequence(), 0u) << "the head stays";
  out.clear();
  // Takes the remaining 2 bytes of the first frame and the whole second one as separate slices;
  // with both used up the expected sequence moves to 2.
  EXPECT_TRUE(in_->ReadStreamData(&out, 100));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(out[0].data()), out[0].length()), "lo");
  EXPECT_EQ(in_->expected_sequence(), 2u);
  in_->SetFrameCallback(
      [&](BufferSlice& data) {
        got.push_back(std::string(reinterpret_cast<const char*>(data.data()), data.length()));
        return true;
      },
      1);
  // An accepting callback in mode 1 consumes the frame, so the pull read afterwards finds nothing.
  link_->b().DeliverFrame(PeerFrame(2, 10, "!"));
  EXPECT_EQ(got, (std::vector<std::string>{"!"}));
  EXPECT_FALSE(in_->ReadStreamData(&out, 100));
}

TEST_F(ReliableStreamTest, CoalescingHoldsSmallWritesFor200msWhileTheWriterIsBusy) {
  ReliableOptions o;
  o.coalesce = true;
  Open(o);
  link_->SetScript([](const StreamFrame&, uint64_t) { return WireFate::kHold; });
  WriteText("first", 0x01);  // push: goes at once
  WriteText("second", 0x01);
  ASSERT_EQ(SentWithPayload(), 2u);
  const int64_t t0 = platform_.now();
  WriteText(std::string(100, 'a'));
  WriteText(std::string(100, 'b'));
  EXPECT_EQ(SentWithPayload(), 2u);
  // Bytes sent but unacknowledged (5 + 6) and bytes still held back (200) both use up the cache.
  EXPECT_EQ(out_->GetWritableBytes(), 10485760u - 11 - 200);
  platform_.RunFor(150000);
  link_->DeliverHeld(0);
  EXPECT_EQ(SentWithPayload(), 2u) << "150 ms and the writer still busy";
  // Ends 1 microsecond past 200 ms, counted from the first held write rather than from now.
  platform_.RunFor(t0 + 200001 - platform_.now());
  link_->DeliverHeld(1);
  ASSERT_EQ(SentWithPayload(), 3u);
  // Both writes leave as one frame: 200 data bytes, 2 of sequence and 1 for the offset 11.
  EXPECT_EQ(link_->a().sent.back().payload.total_length(), 200u + 3);
}

TEST_F(ReliableStreamTest, AGracefulCloseWaitsForTheWriterToDrain) {
  Open();
  link_->SetScript([](const StreamFrame&, uint64_t) { return WireFate::kHold; });
  WriteText("one");
  WriteText("two");
  out_->Close(1, 0, "", 0);
  // New writes are refused from the moment Close is called, while the two already taken are still
  // delivered.
  EXPECT_EQ(WriteResultCode(WriteText("three")), WriteResult::kBrokenPipe);
  EXPECT_TRUE(link_->a().closed.empty());
  link_->DeliverHeld(0);
  EXPECT_TRUE(link_->a().closed.empty());
  link_->DeliverHeld(1);
  ASSERT_EQ(link_->a().closed.size(), 1u);
  EXPECT_TRUE(link_->a().closed[0].send_close);
  EXPECT_EQ(chunks_, (std::vector<std::string>{"one", "two"}));
}

TEST_F(ReliableStreamTest, NoBufferIsLoggedTenTimesAndTakesNothing) {
  testing::NytLogCapture log;
  ReliableOptions o;
  o.cache_bytes = 3000;
  Open(o);
  link_->SetScript([](const StreamFrame&, uint64_t) { return WireFate::kHold; });
  EXPECT_EQ(WriteResultCode(WriteText(std::string(2500, 'x'))), WriteResult::kOk);
  // 2500 of 3000 bytes are in use, so 600 do not fit and are refused as a whole; the 15 refusals
  // go past the 10 that get logged.
  for (int i = 0; i < 15; ++i) EXPECT_EQ(WriteResultCode(WriteText(std::string(600, 'y'))), WriteResult::kNoBuffer);
  int lines = 0;
  for (const auto& [level, text] : log.lines()) lines += text.find("no buffer left in stream") != std::string::npos;
  EXPECT_EQ(lines, 10);
  out_->SetAllowPartialWrite(true);
  // With partial writes allowed the same request takes the 500 bytes left and reports kTruncated.
  const uint64_t partial = WriteText(std::string(600, 'z'));
  EXPECT_EQ(WriteResultCode(partial), WriteResult::kTruncated);
  EXPECT_EQ(WriteResultBytes(partial), 500u);
}

TEST_F(ReliableStreamTest, TheCacheSequenceWindowLimitsSmallWrites) {
  Open();
  link_->SetScript([](const StreamFrame&, uint64_t) { return WireFate::kHold; });
  int accepted = 0;
  while (accepted < 40000 && WriteResultCode(WriteText("s")) == WriteResult::kOk) ++accepted;
  // 32767 unacknowledged frames use up the sequence window with only 32767 of 10485760 cache bytes
  // taken, so GetWritableBytes must report 0 in spite of the free bytes.
  EXPECT_EQ(accepted, 32767);
  EXPECT_EQ(out_->GetWritableBytes(), 0u);
  const size_t sent = link_->a().sent.size();
  EXPECT_EQ(WriteResultCode(WriteText("s")), WriteResult::kNoBuffer);
  EXPECT_EQ(link_->a().sent.size(), sent);
  // Acknowledged, the oldest frame makes room again.
  link_->AckHeld(0);
  EXPECT_EQ(WriteResultCode(WriteText("s")), WriteResult::kOk);
}

TEST_F(ReliableStreamTest, FramesBeyondTheReceiveWindowLimitAreDropped) {
  Open();
  // 16777215 + 2 bytes ends one past the limit of 16777216; the next frame ends exactly on it and
  // passes. It can reuse sequence 0 because the dropped frame did not use it up.
  link_->b().DeliverFrame(PeerFrame(0, 16777216 - 1, "ab"));
  EXPECT_EQ(in_->frames_beyond_window(), 1u);
  link_->b().DeliverFrame(PeerFrame(0, 16777216 - 2, "ab"));
  EXPECT_EQ(in_->frames_beyond_window(), 1u);
  EXPECT_EQ(chunks_, (std::vector<std::string>{"ab"}));
}

}  // namespace
}  // namespace zorva::nyt
