// The replay dump of the jitter-buffer holder: a reader of its records, and
// a replayer that feeds a recorded call to a fresh jitter buffer, so that the
// format is checked by using it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "webrtc/neteq_dsp_signals.h"
#include "webrtc/api/neteq/neteq_dump_writer.h"
#include "webrtc/neteq_harness.h"

namespace {

using neteq_test::Harness;
using neteq_test::kPtL16;
using neteq_test::L16Stream;
using webrtc::NetEq;

// One struct serves all record kinds; a field that a kind does not carry keeps its zero or empty
// default. The numbers are copied raw from the file, so they are in the byte order of the machine
// that runs the test.
struct DumpRecord {
  uint8_t kind = 0;
  uint64_t time_ms = 0;
  uint8_t payload_type = 0;
  uint16_t sequence_number = 0;
  uint32_t timestamp = 0;
  uint32_t length = 0;
  std::vector<uint8_t> bytes;  // payload, text or name
  // The 32-bit fields in file order. Kinds 13, 26 and 16 carry a single byte, which is widened
  // into ints[0].
  std::vector<int32_t> ints;
};

// Reads every record; false when the file ends inside a record or holds an
// unknown kind. `with_payload` says whether packet records carry their bytes.
bool DumpRead(const std::string& path, bool with_payload, std::vector<DumpRecord>* out) {
  // A file that cannot be opened reads as empty, and an empty file gives true with no records. A
  // true result therefore does not show that the file exists.
  std::ifstream in(path, std::ios::binary);
  const std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t at = 0;
  // Compares against the bytes left instead of computing at + n. Since at never passes
  // data.size(), the subtraction cannot wrap, whatever n the file asks for. On failure the
  // position stays where it was.
  auto take = [&](void* dst, size_t n) {
    if (data.size() - at < n) return false;
    std::memcpy(dst, data.data() + at, n);
    at += n;
    return true;
  };
  auto ints = [&](DumpRecord* r, int n) {
    for (int i = 0; i < n; ++i) {
      int32_t v = 0;
      if (!take(&v, 4)) return false;
      r->ints.push_back(v);
    }
    return true;
  };
  // The length comes from the file, so it is checked before the vector is sized by it.
  auto bytes = [&](DumpRecord* r, uint32_t n) {
    if (data.size() - at < n) return false;
    r->bytes.assign(data.begin() + static_cast<long>(at), data.begin() + static_cast<long>(at + n));
    at += n;
    return true;
  };
  while (at < data.size()) {
    DumpRecord r;
    r.kind = data[at++];
    bool ok = true;
    // Records carry no marker or total size, so each case has to consume exactly what was written.
    // One byte too few or too many and the next kind byte is taken from the middle of a record.
    switch (r.kind) {
      case 18:
        ok = take(&r.length, 4) && bytes(&r, r.length);
        break;
      case 21: {
        uint8_t zero = 0;
        // The && chain fixes the read order. Kind byte and fields make 1 + 8 + 1 + 1 + 2 + 4 + 4 =
        // 21 bytes, followed by the payload if there is one. The length is present either way; the
        // filler byte is skipped without a check.
        ok = take(&r.time_ms, 8) && take(&r.payload_type, 1) && take(&zero, 1) &&
             take(&r.sequence_number, 2) && take(&r.timestamp, 4) && take(&r.length, 4) &&
             (!with_payload || bytes(&r, r.length));
        break;
      }
      case 22:
        ok = take(&r.time_ms, 8);
        break;
      case 19:
        ok = ints(&r, 5);
        break;
      case 11:
      case 12:
      case 2:
        ok = ints(&r, 2);
        break;
      case 27:
        // The name lies between the numbers: ints[0] is read before it, ints[1] to ints[3] after
        // it.
        ok = ints(&r, 1) && take(&r.length, 4) && bytes(&r, r.length) && ints(&r, 3);
        break;
      case 13:
      case 26:
      case 16: {
        uint8_t v = 0;
        ok = take(&v, 1);
        r.ints.push_back(v);
        break;
      }
      case 25:
        break;
      case 8:
      case 10:
        ok = ints(&r, 1);
        break;
      case 24:
        // The second number exists only if the first is nonzero, so ints[1] may be read only after
        // looking at ints[0].
        ok = ints(&r, 1) && (r.ints[0] == 0 || ints(&r, 1));
        break;
      default:
        return false;
    }
    if (!ok) return false;
    out->push_back(std::move(r));
  }
  return true;
}

// The process id keeps parallel runs apart. Both generations of one test get the same path within
// a process, so a leftover is removed here; tests that expect no file at all depend on that.
std::string DumpPath(const char* name) {
  const std::string path = ::testing::TempDir() + "neteq_dump_" + name + "_" + std::to_string(getpid());
  ::unlink(path.c_str());
  return path;
}

NetEq::Config DumpConfig(int generation, const std::string& path, int level) {
  NetEq::Config config;
  config.neteq_version = generation;
  config.dump_path = path;
  config.dump_level = level;
  return config;
}

size_t DumpCount(const std::vector<DumpRecord>& records, uint8_t kind) {
  return static_cast<size_t>(std::count_if(records.begin(), records.end(),
                                           [kind](const DumpRecord& r) { return r.kind == kind; }));
}

// The parameter is the generation. The plain TESTs that share this suite name do not use the
// fixture, so they cannot call GetParam and name their generation themselves or use the writer
// directly.
class ReplayDumpWriter : public testing::TestWithParam<int> {};

TEST_P(ReplayDumpWriter, Level1RecordsConfigPacketsAndFramePairs) {
  const std::string path = DumpPath("level1");
  NetEq::Config config = DumpConfig(GetParam(), path, 1);
  {
    // The harness lives in its own scope so that the holder is destroyed, and the recording
    // finished, before the file is read.
    Harness h(GetParam(), config);
    L16Stream s(neteq_dsp_test::Voiced(16000, 16000, 8000));
    for (size_t k = 0; k < 10; ++k) {
      // A packet holds 20 ms and a pull takes 10 ms, hence two pulls for each packet.
      ASSERT_EQ(h.Insert(kPtL16, s.Seq(k), s.Ts(k), s.Payload(k)), 0);
      h.Pull();
      h.Pull();
    }
    h.neteq->InsertEmptyPacket(Harness::Header(kPtL16, s.Seq(10), s.Ts(10)));
    h.neteq->SetMinimumDelay(40, false, false);
    h.neteq->EnableNack(20);
    h.neteq->DisableNack();
    h.neteq->FlushBuffers();
  }
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits. Reading and writing are for the owner only, because the
  // dump holds call audio.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::vector<DumpRecord> records;
  ASSERT_TRUE(DumpRead(path, true, &records));
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records[0].kind, 18);
  EXPECT_EQ(std::string(records[0].bytes.begin(), records[0].bytes.end()), config.ToJson());
  // The test registers no payload type itself, so all seven come from the harness's setup. A type
  // added there changes this count and the one in PreDumpThroughTheHolder.
  EXPECT_EQ(DumpCount(records, 27), 7u);
  // Ten packets with audio and the empty one make 11; ten rounds of two pulls make 20 of each of
  // the next two kinds.
  EXPECT_EQ(DumpCount(records, 21), 11u);
  EXPECT_EQ(DumpCount(records, 22), 20u);
  EXPECT_EQ(DumpCount(records, 19), 20u);
  EXPECT_EQ(DumpCount(records, 8), 1u);
  EXPECT_EQ(DumpCount(records, 24), 2u);
  EXPECT_EQ(DumpCount(records, 16), 1u);
  bool saw_empty = false;
  for (size_t i = 0; i < records.size(); ++i) {
    if (records[i].kind == 22) {
      // The replay test depends on this pairing: it produces a frame at kind 22 and compares the
      // state right after it at kind 19.
      ASSERT_LT(i + 1, records.size());
      EXPECT_EQ(records[i + 1].kind, 19);
    }
    if (records[i].kind == 21) {
      EXPECT_EQ(records[i].bytes.size(), records[i].length);
      saw_empty = saw_empty || records[i].length == 0;
    }
  }
  EXPECT_TRUE(saw_empty);
  ::unlink(path.c_str());
}

TEST_P(ReplayDumpWriter, Level2LeavesOutThePayloadBytes) {
  const std::string path = DumpPath("level2");
  {
    Harness h(GetParam(), DumpConfig(GetParam(), path, 2));
    L16Stream s(neteq_dsp_test::Voiced(16000, 16000, 8000));
    for (size_t k = 0; k < 5; ++k) ASSERT_EQ(h.Insert(kPtL16, s.Seq(k), s.Ts(k), s.Payload(k)), 0);
  }
  std::vector<DumpRecord> records;
  // Level 2 has to be read without payloads. Otherwise the reader would take the following records
  // for 640 bytes of audio.
  ASSERT_TRUE(DumpRead(path, false, &records));
  ASSERT_EQ(DumpCount(records, 21), 5u);
  for (const DumpRecord& r : records) {
    if (r.kind == 21) {
      // The length still tells the size of the payload that was left out: 320 samples of two
      // bytes.
      EXPECT_EQ(r.length, 640u);
    }
  }
  ::unlink(path.c_str());
}

TEST(ReplayDumpWriter, SymbolicLinkAndUnopenablePathRecordNothing) {
  const std::string target = DumpPath("target");
  const std::string link = DumpPath("link");
  { std::ofstream(target) << "keep"; }
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  {
    // The dump path is itself the link. If the recorder followed it, the target's text would be
    // overwritten or added to.
    Harness h(0, DumpConfig(0, link, 1));
    ASSERT_EQ(h.Insert(kPtL16, 1, 0, std::vector<uint8_t>(640, 1)), 0);
    h.Pull();
  }
  std::ifstream in(target);
  std::string content;
  in >> content;
  EXPECT_EQ(content, "keep");
  {
    // The directory is missing, so the dump cannot be opened; inserting and pulling still have to
    // succeed.
    Harness h(0, DumpConfig(0, "/nonexistent-dir.invalid/dump", 1));
    ASSERT_EQ(h.Insert(kPtL16, 1, 0, std::vector<uint8_t>(640, 1)), 0);
    EXPECT_EQ(h.Pull(), 0);
  }
  ::unlink(link.c_str());
  ::unlink(target.c_str());
}

// A recorded call replayed through a fresh jitter buffer of the same
// generation gives the same frames and the same reported delays.
TEST_P(ReplayDumpWriter, ReplayGivesTheSameFramesAndDelays) {
  const std::string path = DumpPath("replay");
  std::vector<std::vector<int16_t>> recorded_frames;
  {
    Harness h(GetParam(), DumpConfig(GetParam(), path, 1));
    L16Stream s(neteq_dsp_test::Voiced(16000, 16000 * 4, 8000));
    for (size_t k = 0; k < 3000; ++k) {
      // Some jitter and loss, deterministic.
      if (k % 37 != 5) {
        ASSERT_EQ(h.Insert(kPtL16, s.Seq(k), s.Ts(k), s.Payload(k)), 0);
      }
      // Over 11 packets the pulls are 9 * 2 + 1 + 3 = 22, two per packet on average, so the buffer
      // neither drains nor grows in the long run. The packet loss above drops k = 5, 42, 79 and so
      // on up to 2965, 81 of the 3000.
      const int pulls = k % 11 == 3 ? 1 : (k % 11 == 4 ? 3 : 2);
      for (int i = 0; i < pulls; ++i) {
        h.Pull();
        recorded_frames.push_back(h.Samples());
      }
    }
  }
  std::vector<DumpRecord> records;
  ASSERT_TRUE(DumpRead(path, true, &records));
  ASSERT_EQ(records[0].kind, 18);
  webrtc::SimulatedClock clock(0);
  // Only the generation is set. Without a dump path the replayer does not write over the file it
  // came from, and the remaining settings are the defaults the recording ran with.
  NetEq::Config config;
  config.neteq_version = GetParam();
  webrtc::NetEqWrapper neteq(config, &clock, std::make_shared<neteq_test::NetEqE2eFactory>());
  webrtc::AudioFrame frame;
  size_t frame_index = 0;
  size_t mismatched_frames = 0, mismatched_delays = 0;
  for (const DumpRecord& r : records) {
    switch (r.kind) {
      case 27:
        neteq.RegisterPayloadType(r.ints[0], webrtc::SdpAudioFormat(std::string(r.bytes.begin(), r.bytes.end()),
                                                                    r.ints[1], static_cast<size_t>(r.ints[2])));
        break;
      case 21: {
        // The clock only moves by a difference, so the step is the recorded time minus the current
        // one. With the clock at 1010000 us, a record of 1020 ms advances it by 10000 us.
        clock.AdvanceTimeMicroseconds(static_cast<int64_t>(r.time_ms) * 1000 - clock.TimeInMicroseconds());
        webrtc::RTPHeader header = Harness::Header(r.payload_type, r.sequence_number, r.timestamp);
        // The dump holds no receive timestamp, so the RTP timestamp is passed in its place.
        neteq.InsertPacket(header, r.bytes, r.timestamp);
        break;
      }
      case 22: {
        clock.AdvanceTimeMicroseconds(static_cast<int64_t>(r.time_ms) * 1000 - clock.TimeInMicroseconds());
        bool muted = false;
        neteq.GetAudio(&frame, &muted);
        const std::vector<int16_t> x(frame.data(), frame.data() + frame.samples_per_channel_ * frame.num_channels_);
        // The index is checked before the frame is compared. A surplus frame counts as a mismatch
        // here; a missing one shows in the frame count after the loop.
        if (frame_index >= recorded_frames.size() || x != recorded_frames[frame_index]) ++mismatched_frames;
        ++frame_index;
        break;
      }
      case 19:
        // The state is read after the GetAudio call of the preceding record, as it was when
        // recorded. The fifth number of the record is not compared.
        if (r.ints[0] != neteq.last_mode() || r.ints[1] != neteq.TargetDelayMs() ||
            r.ints[2] != neteq.CurrentDelayMs() || r.ints[3] != neteq.FilteredCurrentDelayMs()) {
          ++mismatched_delays;
        }
        break;
      // The configuration text is skipped rather than parsed, so a recording made with other
      // settings would need them set on the replayer by hand.
      default:
        break;
    }
  }
  EXPECT_EQ(frame_index, recorded_frames.size());
  EXPECT_EQ(mismatched_frames, 0u);
  EXPECT_EQ(mismatched_delays, 0u);
  ::unlink(path.c_str());
}

// Writes `count` packet records of a 200-byte payload, sequence numbers
// from 0, into `writer`.
void DumpRecordPackets(webrtc::NetEqDumpWriter* writer, size_t count) {
  const std::vector<uint8_t> payload(200, 0x5A);
  for (size_t k = 0; k < count; ++k) {
    writer->RecordPacket(k * 10, kPtL16, static_cast<uint16_t>(k), static_cast<uint32_t>(k * 160), payload);
  }
}

// The 21 bytes are the packet record's fixed part, including its kind byte.
constexpr size_t kDumpPacketRecordBytes = 21 + 200;

// Checks that the file holds the header and then consecutive packet records
// ending with `last`; returns the first sequence number.
int DumpCheckConsecutive(const std::string& path, const std::string& header, size_t last) {
  std::vector<DumpRecord> records;
  EXPECT_TRUE(DumpRead(path, true, &records));
  if (records.size() < 2) return -1;
  EXPECT_EQ(records[0].kind, 18);
  EXPECT_EQ(std::string(records[0].bytes.begin(), records[0].bytes.end()), header);
  const uint16_t first = records[1].sequence_number;
  for (size_t i = 1; i < records.size(); ++i) {
    EXPECT_EQ(records[i].kind, 21);
    EXPECT_EQ(records[i].sequence_number, static_cast<uint16_t>(first + i - 1)) << i;
    EXPECT_EQ(records[i].bytes, std::vector<uint8_t>(200, 0x5A));
  }
  EXPECT_EQ(records.back().sequence_number, static_cast<uint16_t>(last));
  return first;
}

TEST(ReplayDumpWriter, PreDumpTwoSecondsKeepsBothArraysThenLosesTheOldest) {
  const std::string path = DumpPath("predump2");
  {
    webrtc::NetEqDumpWriter writer(path, 1, 2);
    writer.WriteConfig("{\"a\":1}");
    // Two seconds give 960000 bytes and one second gives 480000, for each of the two arrays.
    EXPECT_EQ(writer.predump_array_size(), 960000u);
    // About 1500000 bytes: the first array and part of the second.
    const size_t n = 1500000 / kDumpPacketRecordBytes;
    DumpRecordPackets(&writer, n);
    const size_t per_array = 960000 / kDumpPacketRecordBytes;
    // Records are not split between arrays. 960000 / 221 leaves room for 4343 records, or 959803
    // bytes, and the last 197 bytes stay unused.
    EXPECT_EQ(writer.predump_other_fill(), per_array * kDumpPacketRecordBytes);
    // 6787 records less 4343 leave 2444 in the second array. The configuration is not counted in
    // either fill.
    EXPECT_EQ(writer.predump_current_fill(), (n - per_array) * kDumpPacketRecordBytes);
    writer.StartPredumpWrite();
    // Recording goes on at once, in fresh arrays.
    EXPECT_EQ(writer.predump_current_fill(), 0u);
    EXPECT_EQ(writer.predump_other_fill(), 0u);
  }
  EXPECT_EQ(DumpCheckConsecutive(path, "{\"a\":1}", 1500000 / kDumpPacketRecordBytes - 1), 0);

  {
    webrtc::NetEqDumpWriter writer(path, 1, 2);
    writer.WriteConfig("{}");
    // Both arrays full, and a third array's worth started over the first.
    const size_t per_array = 960000 / kDumpPacketRecordBytes;
    // That is 8786 records. The last 100 go over the first array, so records 0 to 4342 are lost
    // and the file runs from 4343 to 8785. The header survives the loss.
    const size_t n = 2 * per_array + 100;
    DumpRecordPackets(&writer, n);
    writer.StartPredumpWrite();
  }
  const size_t per_array = 960000 / kDumpPacketRecordBytes;
  // The path was not removed after the first round, so this also shows that a new pre-dump
  // replaces the old file.
  EXPECT_EQ(DumpCheckConsecutive(path, "{}", 2 * per_array + 99), static_cast<int>(per_array));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ::unlink(path.c_str());
}

TEST(ReplayDumpWriter, PreDumpLevel2AndRefusedSizesWriteNothing) {
  const std::string path = DumpPath("predump_none");
  neteq_test::NetEqE2eLogSink sink;
  rtc::addRtcLogSink(&sink, rtc::kRtcLogVerbose);
  {
    webrtc::NetEqDumpWriter writer(path, 2, 1);
    // The array is still set up at level 2, but nothing is recorded into it and the request to
    // write leaves no file and no log line.
    EXPECT_EQ(writer.predump_array_size(), 480000u);
    DumpRecordPackets(&writer, 10);
    writer.StartPredumpWrite();
  }
  EXPECT_TRUE(sink.lines.empty());
  // One second above the limit, and a value whose product with 480000 does not fit into 32 bits.
  // Both have to end with an array size of zero.
  for (int pre_dump : {webrtc::NetEqDumpWriter::kMaxPredumpSeconds + 1, 1 << 30}) {
    webrtc::NetEqDumpWriter writer(path, 1, pre_dump);
    EXPECT_FALSE(writer.recording());
    EXPECT_EQ(writer.predump_array_size(), 0u);
    DumpRecordPackets(&writer, 10);
    writer.StartPredumpWrite();
  }
  rtc::removeRtcLogSink(&sink);
  EXPECT_TRUE(sink.Saw("refused"));
  struct stat st {};
  // A failing stat proves that no file was created, since DumpPath removed any earlier one.
  EXPECT_NE(::stat(path.c_str(), &st), 0);
}

TEST(ReplayDumpWriter, DirectModePreDumpRequestOnlyWarns) {
  const std::string path = DumpPath("predump_direct");
  neteq_test::NetEqE2eLogSink sink;
  rtc::addRtcLogSink(&sink, rtc::kRtcLogVerbose);
  {
    webrtc::NetEqDumpWriter writer(path, 1, -1);
    writer.WriteConfig("{}");
    writer.StartPredumpWrite();
    DumpRecordPackets(&writer, 1);
  }
  rtc::removeRtcLogSink(&sink);
  EXPECT_TRUE(sink.Saw("Neteq Predump disabed."));
  std::vector<DumpRecord> records;
  ASSERT_TRUE(DumpRead(path, true, &records));
  // The configuration and one packet: the refused request added no record of its own and did not
  // stop the recording.
  EXPECT_EQ(records.size(), 2u);
  ::unlink(path.c_str());
}

// A full device fails every write and a missing directory every open; the
// recording goes on unharmed and a later pre-dump still works.
TEST(ReplayDumpWriter, WriteErrorsAndUnopenablePreDumpPathsAreHarmless) {
  {
    webrtc::NetEqDumpWriter writer("/dev/full", 1, -1);
    writer.WriteConfig("{}");
    DumpRecordPackets(&writer, 1000);
    EXPECT_TRUE(writer.recording());
  }
  neteq_test::NetEqE2eLogSink sink;
  rtc::addRtcLogSink(&sink, rtc::kRtcLogWarning);
  {
    // With a pre-dump the records collect in memory, so the missing directory matters only when
    // the write is requested.
    webrtc::NetEqDumpWriter writer("/nonexistent-dir.invalid/dump", 1, 1);
    writer.WriteConfig("{}");
    DumpRecordPackets(&writer, 10);
    writer.StartPredumpWrite();
    DumpRecordPackets(&writer, 10);
    // Only the ten packets recorded after the request are counted, so the arrays were exchanged
    // although the file could not be opened.
    EXPECT_EQ(writer.predump_current_fill(), 10 * kDumpPacketRecordBytes);
  }
  // The sink stays until the writer is destroyed, because the open may fail at any time before
  // that.
  rtc::removeRtcLogSink(&sink);
  EXPECT_TRUE(sink.Saw("Open NetEq Replay file failed: /nonexistent-dir.invalid/dump"));
}

// Through the holder: the header is the configuration, an empty packet keeps
// length 0, a second pre-dump right after the first leaves an empty file, and
// destroying the holder waits for the write.
TEST_P(ReplayDumpWriter, PreDumpThroughTheHolder) {
  const std::string path = DumpPath("predump_holder");
  NetEq::Config config = DumpConfig(GetParam(), path, 1);
  config.pre_dump = 1;
  {
    Harness h(GetParam(), config);
    L16Stream s(neteq_dsp_test::Voiced(16000, 16000, 8000));
    for (size_t k = 0; k < 5; ++k) {
      ASSERT_EQ(h.Insert(kPtL16, s.Seq(k), s.Ts(k), s.Payload(k)), 0);
      h.Pull();
    }
    h.neteq->InsertEmptyPacket(Harness::Header(kPtL16, s.Seq(5), s.Ts(5)));
    h.neteq->StartPredumpWrite();
  }
  std::vector<DumpRecord> records;
  ASSERT_TRUE(DumpRead(path, true, &records));
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records[0].kind, 18);
  EXPECT_EQ(std::string(records[0].bytes.begin(), records[0].bytes.end()), config.ToJson());
  EXPECT_EQ(DumpCount(records, 27), 7u);
  EXPECT_EQ(DumpCount(records, 21), 6u);
  EXPECT_EQ(DumpCount(records, 22), 5u);
  EXPECT_EQ(DumpCount(records, 19), 5u);
  // The empty packet was the last thing recorded before the request, so it has to close the file.
  ASSERT_EQ(records.back().kind, 21);
  EXPECT_EQ(records.back().length, 0u);
  EXPECT_TRUE(records.back().bytes.empty());

  {
    Harness h(GetParam(), config);
    ASSERT_EQ(h.Insert(kPtL16, 1, 0, std::vector<uint8_t>(640, 1)), 0);
    h.neteq->StartPredumpWrite();
    h.neteq->StartPredumpWrite();
  }
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The first request takes the recorded data, so the second finds nothing recorded. It still
  // replaces the file, and not even the configuration header is written.
  EXPECT_EQ(st.st_size, 0);
  ::unlink(path.c_str());
}

std::string DumpGenName(const testing::TestParamInfo<int>& info) {
  return "Gen" + std::to_string(info.param);
}
INSTANTIATE_TEST_SUITE_P(Generations, ReplayDumpWriter, testing::Values(0, 1), DumpGenName);

}  // namespace
