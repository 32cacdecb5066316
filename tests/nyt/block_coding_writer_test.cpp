// The block-coding writer: frames as shards of FEC blocks, large frames as
// whole blocks (without repair only those no packet holds), blocks closed
// by time, parameters and their limit, the adaptive redundancy, and
// reliable streams that need fewer retransmissions with repair shards than
// without.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "fakes/loopback_stream_link.h"
#include "nyt/stream/block_coding_writer.h"
#include "nyt/stream/reliable_stream.h"

namespace zorva::nyt {
namespace {

using testing::LoopbackStreamLink;
using testing::LoopbackWireOptions;
using testing::WireFate;

constexpr uint16_t kBcwId = 3;

struct BcwOptions {
  uint16_t stream_type = 5;  // plain, Reed-Solomon
  uint32_t coder = 2;        // writer and reader type
  bool warm_up = true;       // one frame acknowledged first: no handshake after
  bool alarms = false;       // the sending side offers alarms: frames of a turn are gathered
  LoopbackWireOptions wire;
};

class BlockWriterTest : public ::testing::Test {
 protected:
  void Open(const BcwOptions& o = {}) {
    link_ = std::make_unique<LoopbackStreamLink>(platform_, o.wire);
    link_->a().offer_alarms = o.alarms;
    const uint64_t a = uint64_t{o.coder} << 32;
    out_ = new PlainStream(kBcwId, &link_->a(), o.stream_type, {}, link_->clock(), 2, a, 0xFF);
    in_ = new PlainStream(kBcwId, &link_->b(), o.stream_type, {}, link_->clock(), 1, a, 0);
    link_->a().Attach(out_);
    link_->b().Attach(in_);
    in_->SetFrameCallback(
        [this](BufferSlice& data) {
          received_.push_back(std::vector<uint8_t>(data.data(), data.data() + data.length()));
          return true;
        },
        0);
    if (o.warm_up) {
      Write(10, 0xEE);
      platform_.RunFor(100000);
      EXPECT_FALSE(writer().handshake_running());
      link_->a().sent.clear();
      received_.clear();
    }
  }
  void TearDown() override {
    if (out_ != nullptr) out_->Release();
    if (in_ != nullptr) in_->Release();
  }

  BlockCodingStreamWriter& writer() { return *static_cast<BlockCodingStreamWriter*>(out_->writer()); }
  void SetKm(uint16_t k, uint16_t m) {
    FecParameters p;
    p.has_fec = true;
    p.num_unique = k;
    p.num_redundancy = m;
    ASSERT_TRUE(writer().SetFecParameters(p));
  }
  uint64_t Write(uint32_t n, uint8_t fill) {
    std::vector<uint8_t> bytes(n, fill);
    return out_->Write(BufferChain(BufferSlice(BufferBlock::CreateFrom(bytes.data(), n))), 0, 0, fill);
  }
  // A write whose bytes the test expects to see arrive, in `written_`.
  void WriteExpected(uint32_t n, uint8_t fill) {
    Write(n, fill);
    written_.emplace_back(n, fill);
  }
  // The sending side offers alarms: frames written in one turn are gathered.
  void OpenGathering() {
    BcwOptions o;
    o.alarms = true;
    Open(o);
  }
  // Frames on the wire with payload: (flags, header) of each.
  std::vector<StreamFrame> Sent() const {
    std::vector<StreamFrame> frames;
    for (const StreamFrame& f : link_->a().sent) {
      if (!f.payload.empty()) frames.push_back(f);
    }
    return frames;
  }
  static FecShardHeader Header(const StreamFrame& f) { return FecShardHeader::Read(f.payload).value(); }
  size_t Retransmissions() const {
    size_t n = 0;
    for (const StreamFrame& f : link_->a().sent) n += (f.sending_attribute & StreamFrame::kAttributeRetransmission) != 0;
    return n;
  }

  sim::SimPlatform platform_;
  std::unique_ptr<LoopbackStreamLink> link_;
  PlainStream* out_ = nullptr;
  PlainStream* in_ = nullptr;
  std::vector<std::vector<uint8_t>> received_;
  std::vector<std::vector<uint8_t>> written_;
};

TEST_F(BlockWriterTest, WithoutRepairALargeFrameTravelsAsOneWholeBlock) {
  Open();
  const uint32_t piece = writer().MaxShardPayload();
  EXPECT_EQ(piece, link_->a().max_payload - 10);
  Write(piece * 5 / 2, 0x42);
  const std::vector<StreamFrame> sent = Sent();
  ASSERT_EQ(sent.size(), 3u);
  for (uint16_t i = 0; i < 3; ++i) {
    EXPECT_EQ(sent[i].flags & (StreamFrame::kFecShard | StreamFrame::kFecBlock),
              StreamFrame::kFecShard | StreamFrame::kFecBlock);
    EXPECT_EQ(Header(sent[i]).index, i);
    EXPECT_EQ(Header(sent[i]).k, 3);
    EXPECT_EQ(Header(sent[i]).m, 0);
  }
  platform_.RunFor(50000);
  ASSERT_EQ(received_.size(), 1u);
  EXPECT_EQ(received_[0], std::vector<uint8_t>(piece * 5 / 2, 0x42));
}

// Without repair shards a frame goes unsplit whenever one packet of the path
// holds it: a plain frame needs no room for a shard header, so up to the
// path's whole stream payload (the stream puts a 2-byte sequence in front of
// the written bytes). A longer one is cut, into pieces that each fit a
// packet. With repair shards every frame stays within one shard.
TEST_F(BlockWriterTest, WithoutRepairAFrameThatOnePacketHoldsGoesUnsplit) {
  Open();
  const uint32_t piece = writer().MaxShardPayload();
  const uint32_t path = link_->a().max_payload;
  struct Case {
    const char* name;
    uint32_t written;
    bool repair;
    uint16_t pieces;  // 0: one plain frame
  };
  const Case cases[] = {
      {"one shard", piece - 2, false, 0},
      {"just over one shard", piece, false, 0},
      {"the path's whole payload", path - 2, false, 0},
      {"one byte more", path - 1, false, 2},
      {"over one shard with repair", piece, true, 2},
  };
  uint8_t fill = 0x10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.repair) SetKm(1, 1);
    link_->a().sent.clear();
    received_.clear();
    Write(c.written, ++fill);
    platform_.RunFor(50000);
    std::vector<StreamFrame> data;
    for (const StreamFrame& f : Sent()) {
      if ((f.sending_attribute & StreamFrame::kAttributeFec) == 0) data.push_back(f);
    }
    if (c.pieces == 0) {
      ASSERT_EQ(data.size(), 1u);
      EXPECT_EQ(data[0].flags & (StreamFrame::kFecShard | StreamFrame::kFecBlock), 0);
      EXPECT_EQ(data[0].payload.total_length(), c.written + 2);
    } else {
      ASSERT_EQ(data.size(), c.pieces);
      for (const StreamFrame& f : data) {
        EXPECT_EQ(f.flags & (StreamFrame::kFecShard | StreamFrame::kFecBlock),
                  StreamFrame::kFecShard | StreamFrame::kFecBlock);
        EXPECT_EQ(Header(f).k, c.pieces);
        EXPECT_LE(f.payload.total_length(), path);
      }
    }
    ASSERT_EQ(received_.size(), 1u);
    EXPECT_EQ(received_[0], std::vector<uint8_t>(c.written, fill));
    EXPECT_TRUE(writer().IsEmpty());
  }
}

// A plain frame longer than one shard is sent again as it went, from the
// queue of retransmissions: it is neither given up nor cut into pieces.
TEST_F(BlockWriterTest, ALostUnsplitFrameIsSentAgainWhole) {
  Open();
  const uint32_t written = link_->a().max_payload - 2;
  int losses = 0;
  link_->SetScript([&losses](const StreamFrame& f, uint64_t) {
    if (f.payload.total_length() < 1000 || losses == 2) return WireFate::kDeliver;
    ++losses;
    return WireFate::kLose;
  });
  Write(written, 0x71);
  Write(20, 0x72);
  platform_.RunFor(1000000);
  EXPECT_EQ(losses, 2);
  EXPECT_EQ(Retransmissions(), 2u);
  for (const StreamFrame& f : Sent()) {
    EXPECT_EQ(f.flags & (StreamFrame::kFecShard | StreamFrame::kFecBlock), 0);
  }
  ASSERT_EQ(received_.size(), 2u);
  std::sort(received_.begin(), received_.end(), [](const auto& x, const auto& y) { return x.size() > y.size(); });
  EXPECT_EQ(received_[0], std::vector<uint8_t>(written, 0x71));
  EXPECT_EQ(received_[1], std::vector<uint8_t>(20, 0x72));
  EXPECT_TRUE(writer().IsEmpty());
}

// The stream's first frame cannot carry the handshake when it fills the
// path's payload on its own: the handshake goes alone, and the frame
// follows from the queue unsplit.
TEST_F(BlockWriterTest, AFirstFrameTooLongForTheHandshakeFollowsItUnsplit) {
  BcwOptions o;
  o.warm_up = false;
  Open(o);
  const uint32_t written = link_->a().max_payload - 2;
  Write(written, 0x33);
  platform_.RunFor(200000);
  ASSERT_FALSE(link_->a().sent.empty());
  EXPECT_NE(link_->a().sent[0].options, nullptr);
  EXPECT_TRUE(link_->a().sent[0].payload.empty());
  const std::vector<StreamFrame> sent = Sent();
  ASSERT_GE(sent.size(), 1u);
  for (const StreamFrame& f : sent) {
    EXPECT_EQ(f.flags & (StreamFrame::kFecShard | StreamFrame::kFecBlock), 0);
    EXPECT_EQ(f.payload.total_length(), written + 2);
  }
  ASSERT_EQ(received_.size(), 1u);
  EXPECT_EQ(received_[0], std::vector<uint8_t>(written, 0x33));
  EXPECT_TRUE(writer().IsEmpty());
}

TEST_F(BlockWriterTest, AWholeBlockWithALostPieceIsRebuiltWithoutResending) {
  Open();
  SetKm(2, 1);
  link_->SetScript([](const StreamFrame& f, uint64_t) {
    const bool piece_one = (f.flags & StreamFrame::kFecBlock) != 0 && FecShardHeader::Read(f.payload)->index == 1;
    return piece_one ? WireFate::kLose : WireFate::kDeliver;
  });
  Write(3000, 0x37);
  ASSERT_EQ(Sent().size(), 4u);  // three pieces, one repair shard
  EXPECT_EQ(Header(Sent()[3]).index, 3);
  platform_.RunFor(200000);
  ASSERT_EQ(received_.size(), 1u);
  EXPECT_EQ(received_[0], std::vector<uint8_t>(3000, 0x37));
  EXPECT_EQ(Retransmissions(), 0u);
  EXPECT_TRUE(writer().IsEmpty());
}

TEST_F(BlockWriterTest, FourSmallFramesMakeOneBlockFollowedByItsRepair) {
  Open();
  SetKm(4, 1);
  for (uint8_t i = 0; i < 4; ++i) Write(100, i);
  const std::vector<StreamFrame> sent = Sent();
  ASSERT_EQ(sent.size(), 5u);
  for (uint16_t i = 0; i < 5; ++i) {
    EXPECT_EQ(sent[i].flags & (StreamFrame::kFecShard | StreamFrame::kFecBlock), StreamFrame::kFecShard);
    EXPECT_EQ(Header(sent[i]).index, i);
    EXPECT_EQ(Header(sent[i]).k, 4);
    EXPECT_EQ(Header(sent[i]).m, 1);
    EXPECT_EQ(sent[i].sequence.has_value(), i < 4);
  }
  EXPECT_NE(sent[4].sending_attribute & StreamFrame::kAttributeFec, 0);
}

TEST_F(BlockWriterTest, ALostShardIsRebuiltByThePeerAndNotSentAgain) {
  Open();
  SetKm(4, 1);
  link_->SetScript([](const StreamFrame& f, uint64_t) {
    const bool second = (f.flags & StreamFrame::kFecShard) != 0 && FecShardHeader::Read(f.payload)->index == 1;
    return second ? WireFate::kLose : WireFate::kDeliver;
  });
  for (uint8_t i = 0; i < 4; ++i) Write(100 + i, i);
  platform_.RunFor(200000);
  ASSERT_EQ(received_.size(), 4u);
  // Shard 1 comes back with the repair shard, after the others.
  EXPECT_EQ(received_[3], std::vector<uint8_t>(101, 1));
  EXPECT_EQ(Retransmissions(), 0u);
  EXPECT_TRUE(writer().IsEmpty());
}

TEST_F(BlockWriterTest, ShardsBeyondRepairAreSentAgainWithTheirHeader) {
  Open();
  SetKm(4, 1);
  link_->SetScript([](const StreamFrame& f, uint64_t) {
    if ((f.sending_attribute & StreamFrame::kAttributeRetransmission) != 0) return WireFate::kDeliver;
    const uint16_t index = FecShardHeader::Read(f.payload)->index;
    return index == 1 || index == 2 ? WireFate::kLose : WireFate::kDeliver;
  });
  for (uint8_t i = 0; i < 4; ++i) Write(100, i);
  platform_.RunFor(300000);
  EXPECT_EQ(Retransmissions(), 2u);
  for (const StreamFrame& f : Sent()) {
    if ((f.sending_attribute & StreamFrame::kAttributeRetransmission) == 0) continue;
    EXPECT_NE(f.flags & StreamFrame::kFecShard, 0);
    EXPECT_EQ(Header(f).block_id, Header(Sent()[0]).block_id);
  }
  // The first shard sent again completes the block: the other is rebuilt,
  // and its own copy changes nothing.
  ASSERT_EQ(received_.size(), 4u);
  std::vector<uint8_t> firsts;
  for (const auto& r : received_) firsts.push_back(r[0]);
  std::sort(firsts.begin(), firsts.end());
  EXPECT_EQ(firsts, (std::vector<uint8_t>{0, 1, 2, 3}));
  EXPECT_TRUE(writer().IsEmpty());
}

TEST_F(BlockWriterTest, ALostPieceWithoutRepairSendsTheFrameAgainAsANewBlock) {
  Open();
  bool lost = false;
  link_->SetScript([&lost](const StreamFrame& f, uint64_t) {
    if (lost || FecShardHeader::Read(f.payload)->index != 1) return WireFate::kDeliver;
    lost = true;
    return WireFate::kLose;
  });
  Write(3000, 0x61);
  platform_.RunFor(300000);
  const std::vector<StreamFrame> sent = Sent();
  ASSERT_EQ(sent.size(), 6u);
  EXPECT_NE(Header(sent[3]).block_id, Header(sent[0]).block_id);
  ASSERT_EQ(received_.size(), 1u);
  EXPECT_EQ(received_[0], std::vector<uint8_t>(3000, 0x61));
  EXPECT_TRUE(writer().IsEmpty());
}

TEST_F(BlockWriterTest, ALoneFrameIsClosedIntoItsBlockByTheBlockTime) {
  Open();
  SetKm(4, 4);
  Write(100, 9);
  EXPECT_EQ(Sent().size(), 1u);
  platform_.RunFor(99000);
  EXPECT_EQ(Sent().size(), 1u);
  platform_.RunFor(12000);
  ASSERT_EQ(Sent().size(), 2u);
  EXPECT_EQ(Header(Sent()[1]).k, 1);
  EXPECT_EQ(Header(Sent()[1]).index, 1);
}

TEST_F(BlockWriterTest, XorGivesOneRepairShardWhateverIsAsked) {
  BcwOptions o;
  o.stream_type = 8;
  o.coder = 3;
  Open(o);
  SetKm(3, 3);
  for (uint8_t i = 0; i < 6; ++i) Write(100, i);
  const std::vector<StreamFrame> sent = Sent();
  ASSERT_EQ(sent.size(), 8u);
  EXPECT_EQ(Header(sent[3]).index, 3);
  EXPECT_EQ(Header(sent[7]).index, 3);
}

TEST_F(BlockWriterTest, ParametersTheirLimitAndTheOverhead) {
  Open();
  SetKm(20, 3);
  EXPECT_EQ(out_->GetFecOverheadPercent(), 15u);
  FecParameters got;
  ASSERT_TRUE(out_->GetFecParameters(&got));
  EXPECT_EQ(got.num_unique, 20);
  EXPECT_EQ(got.num_redundancy, 3);
  EXPECT_FALSE(got.adaptive);
  EXPECT_EQ(got.block_time, 100000);

  FecParametersEx limit{4, 2};
  ASSERT_TRUE(writer().SetFecParametersEx(limit));
  ASSERT_TRUE(writer().GetFecParameters(&got));
  EXPECT_EQ(got.num_unique, 4);
  EXPECT_EQ(got.num_redundancy, 2);
  FecParameters p;
  p.has_fec = true;
  p.num_unique = 5;
  p.num_redundancy = 1;
  EXPECT_FALSE(writer().SetFecParameters(p));
  EXPECT_FALSE(writer().SetFecParametersEx(FecParametersEx{1, 17}));
  ASSERT_TRUE(writer().SetFecParametersEx(FecParametersEx{0, 0}));
  EXPECT_FALSE(writer().GetFecParametersEx(&limit));
  EXPECT_TRUE(writer().SetFecParameters(p));
  EXPECT_EQ(writer().GetFecOverheadPercent(), 20u);

  p.num_unique = 0;
  p.has_block_time = true;
  p.block_time = 30000;
  EXPECT_TRUE(writer().SetFecParameters(p));  // the block time alone is taken
  ASSERT_TRUE(writer().GetFecParameters(&got));
  EXPECT_EQ(got.num_unique, 5);
  EXPECT_EQ(got.block_time, 30000);
}

TEST_F(BlockWriterTest, AdaptiveRedundancyFollowsThePathAfterTheWarmUp) {
  Open();
  FecParameters p;
  p.has_fec = true;
  p.adaptive = true;
  ASSERT_TRUE(writer().SetFecParameters(p));
  FecParameters got;
  ASSERT_TRUE(writer().GetFecParameters(&got));
  EXPECT_TRUE(got.adaptive);
  EXPECT_EQ(got.num_unique, 1);
  EXPECT_EQ(got.num_redundancy, 0);

  // Figures at their initial values: no redundancy.
  platform_.RunFor(10000000);
  EXPECT_EQ(writer().encoder().configured_m(), 0);
  ASSERT_NE(writer().redundancy_controller(), nullptr);
  EXPECT_EQ(writer().redundancy_controller()->redundancy(), 0);

  PathStats& stats = link_->a().path_stats;
  stats.loss_rate = 0.04f;
  stats.queue_delay_a_us = 6000;
  stats.queue_delay_b_us = 4000;
  stats.delay_reference_us = 100000;
  stats.fec_off_figure = 0;
  platform_.RunFor(200000);
  EXPECT_EQ(writer().redundancy_controller()->redundancy(), 12);
  EXPECT_EQ(writer().encoder().configured_k(), 20);
  EXPECT_EQ(writer().encoder().configured_m(), 2);
  EXPECT_EQ(writer().GetFecOverheadPercent(), 10u);

  // A limit bounds what the controller applies.
  ASSERT_TRUE(writer().SetFecParametersEx(FecParametersEx{10, 1}));
  EXPECT_EQ(writer().encoder().configured_k(), 10);
  EXPECT_EQ(writer().encoder().configured_m(), 1);

  // Fixed parameters end the adaptive mode.
  p.adaptive = false;
  p.num_unique = 4;
  p.num_redundancy = 1;
  ASSERT_TRUE(writer().SetFecParameters(p));
  EXPECT_EQ(writer().redundancy_controller(), nullptr);
}

TEST_F(BlockWriterTest, RefusedShardsWaitAndGoInOrder) {
  Open();
  SetKm(4, 2);
  link_->a().SetRefuseSends(true);
  for (uint8_t i = 0; i < 4; ++i) Write(200, i);
  EXPECT_TRUE(Sent().empty());
  // The first shard waits in the shard queue, the other frames in the cache.
  EXPECT_EQ(writer().queued_shards(), 1u);
  EXPECT_EQ(writer().cache().entry_count(), 4u);
  EXPECT_FALSE(writer().IsEmpty());
  link_->a().SetRefuseSends(false);
  platform_.RunFor(100000);
  const std::vector<StreamFrame> sent = Sent();
  ASSERT_EQ(sent.size(), 6u);
  for (uint16_t i = 0; i < 6; ++i) EXPECT_EQ(Header(sent[i]).index, i);
  EXPECT_EQ(received_.size(), 4u);
  EXPECT_TRUE(writer().IsEmpty());
}

TEST_F(BlockWriterTest, PiecesThatNoLongerFitAreSplitAgain) {
  Open();
  link_->a().SetRefuseSends(true);
  Write(3000, 0x55);
  EXPECT_EQ(writer().queued_shards(), 3u);
  link_->a().max_payload = 900;
  link_->a().SetRefuseSends(false);
  platform_.RunFor(100000);
  const std::vector<StreamFrame> sent = Sent();
  ASSERT_EQ(sent.size(), 4u);
  for (const StreamFrame& f : sent) EXPECT_EQ(Header(f).k, 4);
  ASSERT_EQ(received_.size(), 1u);
  EXPECT_EQ(received_[0], std::vector<uint8_t>(3000, 0x55));
  EXPECT_TRUE(writer().IsEmpty());
}

TEST_F(BlockWriterTest, AFrameThatWouldArriveTooLateIsSkipped) {
  Open();
  link_->a().rtt = 200000;
  link_->a().path_stats.loss_rate = 0.3f;
  writer().SetFrameLifetime(300000);
  // A refused frame holds the writer while the large one ages past half
  // its lifetime; three pieces without repair at 30 % loss need 3 RTTs
  // more.
  link_->a().SetRefuseSends(true);
  Write(100, 2);
  Write(3000, 1);
  platform_.RunFor(160000);
  link_->a().SetRefuseSends(false);
  platform_.RunFor(100000);
  ASSERT_EQ(Sent().size(), 1u);
  ASSERT_EQ(received_.size(), 1u);
  EXPECT_EQ(received_[0], std::vector<uint8_t>(100, 2));
}

TEST_F(BlockWriterTest, TheFirstFrameCarriesTheHandshakeAndShardsFollow) {
  BcwOptions o;
  o.warm_up = false;
  Open(o);
  SetKm(2, 1);
  EXPECT_EQ(writer().GetFrameOverhead(), 10 + link_->a().max_payload - 10 - writer().MaxShardPayload());
  Write(100, 1);
  Write(100, 2);
  ASSERT_GE(link_->a().sent.size(), 1u);
  EXPECT_NE(link_->a().sent[0].options, nullptr);
  EXPECT_NE(link_->a().sent[0].flags & StreamFrame::kFecShard, 0);
  platform_.RunFor(200000);
  EXPECT_EQ(Sent().size(), 3u);
  ASSERT_EQ(received_.size(), 2u);
  EXPECT_EQ(received_[1], std::vector<uint8_t>(100, 2));
  EXPECT_FALSE(writer().handshake_running());
}

// Releases the stream (and forgets it on its side) when the writer reports
// its `release_at`-th written frame.
struct BcwReleaser : StreamObserver {
  PlainStream** stream = nullptr;
  testing::LoopbackStreamSide* side = nullptr;
  int release_at = 1;
  int written = 0;
  void OnFrameWritten(uint32_t, bool, bool) override {
    if (++written >= release_at && *stream != nullptr) {
      PlainStream* s = *stream;
      *stream = nullptr;
      side->Forget(kBcwId);
      s->Release();
    }
  }
};

TEST_F(BlockWriterTest, ReleasedFromInsideItsTimerTick) {
  BcwOptions o;
  Open(o);
  BcwReleaser releaser;
  releaser.stream = &out_;
  releaser.side = &link_->a();
  SetKm(4, 4);
  Write(50, 1);
  out_->SetObserver(&releaser);
  platform_.RunFor(200000);  // the block's repair shard goes from the timer
  EXPECT_EQ(out_, nullptr);
}

// Plain frames written back to back in one turn: the first leaves at once,
// those behind it when the turn ends (no time passes), as many to a send as
// one packet of the path holds (at most 14 frames), each once and in order.
TEST_F(BlockWriterTest, FramesWrittenInOneTurnLeaveTogetherAfterTheFirst) {
  OpenGathering();
  struct Case {
    const char* name;
    uint32_t length;
    uint32_t count;
    size_t sends;  // the first one's included
  };
  const Case cases[] = {
      {"four to a packet", 300, 10, 4},   // 1 + 4 + 4 + 1
      {"fourteen to a packet", 1, 40, 4},  // 1 + 14 + 14 + 11
      {"one alone", 200, 1, 1},
  };
  uint8_t fill = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    link_->a().sent.clear();
    link_->a().sends.clear();
    received_.clear();
    written_.clear();
    for (uint32_t i = 0; i < c.count; ++i) WriteExpected(c.length, ++fill);
    EXPECT_EQ(Sent().size(), 1u);
    const int64_t start = platform_.now();
    platform_.RunFor(0);
    EXPECT_EQ(platform_.now(), start);
    EXPECT_EQ(Sent().size(), c.count);
    EXPECT_EQ(link_->a().sends.size(), c.sends);
    size_t at = 0;
    for (size_t group : link_->a().sends) {
      uint32_t bytes = 0;
      for (size_t i = at; i < at + group; ++i) bytes += link_->a().sent[i].GetLength();
      EXPECT_LE(group, 14u);
      if (group > 1) {
        EXPECT_LE(bytes, link_->a().max_payload);
      }
      at += group;
    }
    platform_.RunFor(50000);
    EXPECT_EQ(received_, written_);
    EXPECT_TRUE(writer().IsEmpty());
  }
}

// What is gathered keeps its place: a frame cut into pieces waits behind
// the gathered ones, a frame with repair shards (never gathered) sends them
// first, and frames behind a refusal follow them in order.
TEST_F(BlockWriterTest, GatheredFramesKeepTheirOrderBeforeBlocksAndRefusals) {
  OpenGathering();
  link_->a().sends.clear();
  WriteExpected(100, 1);
  WriteExpected(100, 2);
  WriteExpected(100, 3);
  WriteExpected(link_->a().max_payload * 2, 4);  // cut into three pieces
  EXPECT_EQ(link_->a().sends, (std::vector<size_t>{1}));
  platform_.RunFor(0);
  EXPECT_EQ(link_->a().sends, (std::vector<size_t>{1, 2, 1, 1, 1}));
  ASSERT_EQ(Sent().size(), 6u);
  EXPECT_EQ(Sent()[3].flags & StreamFrame::kFecBlock, StreamFrame::kFecBlock);
  WriteExpected(100, 5);  // a new turn: at once
  WriteExpected(100, 6);
  SetKm(1, 1);
  // Now with repair shards, 7 goes at once, and 6 (a shard and its repair
  // too) before it.
  WriteExpected(100, 7);
  EXPECT_EQ(link_->a().sends, (std::vector<size_t>{1, 2, 1, 1, 1, 1, 1, 1, 1, 1}));
  SetKm(1, 0);
  platform_.RunFor(0);
  WriteExpected(100, 8);  // a new turn: at once
  link_->a().SetRefuseSends(true);
  for (uint8_t i = 9; i < 13; ++i) WriteExpected(100, i);
  platform_.RunFor(0);
  EXPECT_EQ(Sent().size(), 12u);
  link_->a().SetRefuseSends(false);
  platform_.RunFor(50000);
  EXPECT_EQ(Sent().size(), 16u);
  EXPECT_EQ(received_, written_);
  EXPECT_TRUE(writer().IsEmpty());
}

// Frames cut into pieces, written back to back in one turn: the first goes
// at once, piece by piece; when the turn ends the short last piece of each
// of the others shares a send with the next one's first piece, cut short to
// fill it, so that no send carries more than a full piece does; all arrive
// whole and in order.
TEST_F(BlockWriterTest, CutFramesInOneTurnShareTheirLastPiecesSend) {
  OpenGathering();
  link_->a().sends.clear();
  const uint32_t path = link_->a().max_payload;
  for (uint8_t i = 0; i < 6; ++i) WriteExpected(path * 2 + 100 * i, i);
  EXPECT_EQ(link_->a().sends, (std::vector<size_t>{1, 1, 1}));
  const uint32_t full = Sent()[0].GetLength();
  platform_.RunFor(0);
  const std::vector<size_t>& sends = link_->a().sends;
  // A share is taken only where it saves a send.
  EXPECT_GE(std::count(sends.begin(), sends.end(), 2u), 3);
  EXPECT_LE(sends.size(), 18u - std::count(sends.begin(), sends.end(), 2u));
  size_t at = 0;
  for (size_t group : sends) {
    uint32_t bytes = 0;
    for (size_t i = at; i < at + group; ++i) {
      bytes += link_->a().sent[i].GetLength();
      EXPECT_EQ(link_->a().sent[i].flags & StreamFrame::kFecBlock, StreamFrame::kFecBlock);
    }
    EXPECT_LE(bytes, full);
    at += group;
  }
  platform_.RunFor(50000);
  EXPECT_EQ(received_, written_);
  EXPECT_TRUE(writer().IsEmpty());
}

TEST_F(BlockWriterTest, ReleasedFromInsideTheEndOfTurnSend) {
  OpenGathering();
  BcwReleaser releaser;
  releaser.stream = &out_;
  releaser.side = &link_->a();
  releaser.release_at = 2;  // the first frame that the end of the turn sends
  out_->SetObserver(&releaser);
  for (uint8_t i = 0; i < 5; ++i) Write(100, i);
  platform_.RunFor(50000);
  EXPECT_EQ(out_, nullptr);
  EXPECT_EQ(received_.size(), 5u);
}

// Reliable streams with and without repair shards over the same lossy wire.
struct BcwReliableCase {
  const char* name;
  uint16_t stream_type;
  uint32_t writer_type;
  uint16_t k;
  uint16_t m;
  uint64_t total = 2000000;
  uint32_t chunk = 16384;        // bytes per write
  uint32_t writes_per_ms = 0;    // 0: as many as the stream takes
  bool gather = false;           // the sender offers alarms
  double reorder = 0;
};

// Retransmissions the run needed; `sends` (optional) gets the sends the
// sending side took and `frames` the frames in them.
size_t BcwReliableRun(const BcwReliableCase& c, bool* intact, size_t* sends = nullptr, size_t* frames = nullptr) {
  sim::SimPlatform platform;
  LoopbackWireOptions wire;
  wire.loss = 0.05;
  wire.reorder = c.reorder;
  wire.seed = 11;
  LoopbackStreamLink link(platform, wire);
  link.a().offer_alarms = c.gather;
  const uint64_t a = uint64_t{c.writer_type} << 32;
  // Windows large enough that no block waits for a window update.
  const uint64_t b = 4194304 | (uint64_t{4194304} << 32);
  const uint64_t d = 16777216 | (uint64_t{1} << 32);
  auto* out = new ReliableStream(kBcwId, &link.a(), c.stream_type, {}, link.clock(), 2, a, b, 10485760, d);
  auto* in = new ReliableStream(kBcwId, &link.b(), c.stream_type, {}, link.clock(), 1, a, b, 0, d);
  link.a().Attach(out);
  link.b().Attach(in);
  if (c.m != 0) {
    FecParameters p;
    p.has_fec = true;
    p.num_unique = c.k;
    p.num_redundancy = c.m;
    EXPECT_TRUE(out->SetFecParameters(p, true));
  }
  const uint64_t kTotal = c.total;
  uint64_t checked = 0;
  *intact = true;
  in->SetFrameCallback(
      [&](BufferSlice& data) {
        for (uint32_t i = 0; i < data.length() && *intact; ++i) *intact = data.data()[i] == static_cast<uint8_t>((checked + i) * 7);
        checked += data.length();
        return true;
      },
      0);
  uint64_t written = 0;
  std::vector<uint8_t> block(c.chunk);
  std::function<void()> pump = [&] {
    for (uint32_t turn = 0; written < kTotal && (c.writes_per_ms == 0 || turn < c.writes_per_ms); ++turn) {
      const uint32_t n =
          static_cast<uint32_t>(std::min<uint64_t>({kTotal - written, block.size(), out->GetWritableBytes()}));
      if (n == 0) break;
      for (uint32_t i = 0; i < n; ++i) block[i] = static_cast<uint8_t>((written + i) * 7);
      const uint64_t result = out->Write(BufferChain(BufferSlice(BufferBlock::CreateFrom(block.data(), n))), 0, 0, 0);
      if (WriteResultCode(result) != WriteResult::kOk) break;
      written += WriteResultBytes(result);
    }
    if (written < kTotal) platform.Schedule(platform.now() + 1000, pump);
  };
  pump();
  platform.RunUntil([&] { return checked == kTotal || !*intact; }, platform.now() + 60000000);
  EXPECT_EQ(checked, kTotal) << c.name;
  size_t retransmissions = 0;
  for (const StreamFrame& f : link.a().sent) {
    retransmissions += (f.sending_attribute & StreamFrame::kAttributeRetransmission) != 0;
  }
  if (sends != nullptr) *sends = link.a().sends.size();
  if (frames != nullptr) *frames = link.a().sent.size();
  out->Release();
  in->Release();
  return retransmissions;
}

TEST(BlockWriterReliable, RepairShardsSaveRetransmissionsOverALossyWire) {
  bool intact = false;
  const size_t plain = BcwReliableRun({"type2", 2, 0, 0, 0}, &intact);
  EXPECT_TRUE(intact);
  EXPECT_GT(plain, 50u);
  const BcwReliableCase cases[] = {{"type6", 6, 2, 8, 2}, {"type9", 9, 3, 4, 1}};
  for (const BcwReliableCase& c : cases) {
    const size_t with_fec = BcwReliableRun(c, &intact);
    EXPECT_TRUE(intact) << c.name;
    EXPECT_LT(with_fec * 3, plain) << c.name << ": " << with_fec << " against " << plain;
  }
}

// Writes several to a turn on a reliable stream whose sender gathers them:
// small frames leave several to a send, cut ones share the sends of their
// last pieces; over a wire that loses and reorders every byte still arrives
// once and in order.
TEST(BlockWriterReliable, GatheredFramesArriveInOrderOverALossyWire) {
  struct Case {
    const char* name;
    uint32_t chunk;
    uint32_t writes_per_ms;
    double most_sends_per_frame;  // frames sent while the handshake runs go one by one
  };
  const Case cases[] = {{"small", 150, 20, 0.5}};
  for (const Case& g : cases) {
    SCOPED_TRACE(g.name);
    BcwReliableCase c{g.name, 6, 2, 0, 0};
    c.total = 300000;
    c.chunk = g.chunk;
    c.writes_per_ms = g.writes_per_ms;
    c.gather = true;
    c.reorder = 0.05;
    bool intact = false;
    size_t sends = 0;
    size_t frames = 0;
    const size_t retransmissions = BcwReliableRun(c, &intact, &sends, &frames);
    EXPECT_TRUE(intact);
    EXPECT_GT(retransmissions, 0u);
    EXPECT_LT(static_cast<double>(sends), g.most_sends_per_frame * static_cast<double>(frames))
        << sends << " sends of " << frames << " frames";
  }
}

}  // namespace
}  // namespace zorva::nyt
