/*
 * Runs messages through the compression filter's send and receive sides and compares the outcome
 * with the one-shot zlib helpers in commons. Sending reads payload and fills compression and
 * compressedPayload; receiving goes the other way, so most tests copy the stream from one message
 * into another. A filter call returns 0 to let the message pass and 1 to drop it on receive. The
 * filter keeps its zlib states between messages, which is why some tests share one filter and
 * others build a new one. The last test builds filters from a configuration object instead of a
 * fixed threshold.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

#include "commons/compression.h"
#include "commons/config/param_config.h"
#include "pyx/core/config_keys.h"
#include "pyx/message/compression_filter.h"
#include "pyx/message/message_codec.h"
#include "pyx/message/message_packets.h"
#include "pyx/message/pyx_message.h"
#include "xpal/xpal.h"

namespace zorva::pyx {
namespace {

// Equals the default that fromConfig reports in the last test, but is set here independently of
// it.
constexpr uint32_t kThreshold = 128;

// Repeats a 20-character phrase and cuts it to exactly n: text(127) builds 140 characters and
// drops 13. Equal sizes give equal text, so tests call it again to get the expected value.
std::string text(size_t n) {
  std::string s;
  while (s.size() < n) s += "the quick brown fox ";
  s.resize(n);
  return s;
}

// Reference stream from the one-shot helper. The check is an EXPECT because ASSERT macros cannot
// be used in a function that returns a value.
std::string deflated(const std::string& plain) {
  std::string out;
  EXPECT_EQ(0, commons::compressBuffer(plain, out));
  return out;
}

// Builds a message as it stands before onReceive: payload stays empty, so whatever a test later
// finds there was written by the filter.
PyxMessage received(uint32_t compression, std::string bytes) {
  PyxMessage m;
  m.compression = compression;
  m.compressedPayload = std::move(bytes);
  return m;
}

TEST(PyxCompressionFilterTest, CompressesFromTheThresholdOn) {
  PyxCompressionFilter filter(kThreshold);
  PyxMessage small;
  small.payload = text(127);
  small.compression = 3;  // whatever was there is overwritten
  EXPECT_EQ(0, filter.onSend(small));
  EXPECT_EQ(kPyxCompressionNone, small.compression);
  EXPECT_TRUE(small.compressedPayload.empty());

  PyxMessage big;
  // Exactly the threshold: the limit is inclusive, 127 stays plain and 128 is compressed.
  big.payload = text(128);
  EXPECT_EQ(0, filter.onSend(big));
  EXPECT_EQ(kPyxCompressionZlib, big.compression);
  EXPECT_EQ(text(128), big.payload) << "the payload itself stays as it was";
  std::string back;
  ASSERT_EQ(0, commons::uncompressBuffer(big.compressedPayload, back));
  EXPECT_EQ(text(128), back);
  // The zlib format: a deflate header with a valid check value.
  ASSERT_GE(big.compressedPayload.size(), 2u);
  const auto cmf = static_cast<uint8_t>(big.compressedPayload[0]);
  const auto flg = static_cast<uint8_t>(big.compressedPayload[1]);
  EXPECT_EQ(8, cmf & 0x0f);
  // The two header bytes, read as a big-endian number, must be a multiple of 31: 0x78 0x9c gives
  // 120 * 256 + 156 = 30876 = 31 * 996.
  EXPECT_EQ(0, (cmf * 256 + flg) % 31);
}

// A stream that is not smaller than the payload would only cost the receiver
// an inflate: such payloads, and ciphertext, go out as they are.
TEST(PyxCompressionFilterTest, OnlySmallerStreamsAreSentCompressed) {
  // The fixed seed gives the same bytes on each run. 512 bytes is below the 1 KiB from which the
  // next test expects deflate to be skipped, so here the size of the finished stream decides.
  std::mt19937 rng(7);
  std::string noise(512, '\0');
  for (char& c : noise) c = static_cast<char>(rng());
  struct Case {
    const char* name;
    std::string payload;
    uint8_t encrypted;
    uint32_t expected;
  };
  const Case cases[] = {
      {"noise", noise, 0, kPyxCompressionNone},
      {"encrypted text", text(4000), 1, kPyxCompressionNone},
      {"text", text(4000), 0, kPyxCompressionZlib},
  };
  PyxCompressionFilter filter(kThreshold);
  for (const Case& c : cases) {
    PyxMessage m;
    m.payload = c.payload;
    m.encrypted = c.encrypted;
    // Set to a value the filter does not produce, so that a result of none proves the filter wrote
    // the field.
    m.compression = 3;
    EXPECT_EQ(0, filter.onSend(m)) << c.name;
    EXPECT_EQ(c.expected, m.compression) << c.name;
    EXPECT_EQ(c.payload, m.payload) << c.name;
    if (c.expected == kPyxCompressionNone) continue;
    EXPECT_LT(m.compressedPayload.size(), c.payload.size()) << c.name;
    // Byte equality ties the filter's reused deflate state to the helper: a different level or
    // window in either one can fail here even though the stream still inflates.
    EXPECT_EQ(deflated(c.payload), m.compressedPayload) << c.name << ": same bytes as before";
  }
}

// Random-looking payloads of 1 KiB and more (ciphertext, compressed media)
// are not deflated at all: the pass would cost the sender about as much as
// the send itself for a stream no smaller. Data whose bytes only look
// varied (base64, hex of random bytes) still deflates.
TEST(PyxCompressionFilterTest, RandomLookingPayloadsSkipDeflate) {
  std::mt19937 rng(11);
  // Captures the generator by reference, so successive calls continue one sequence. Reordering the
  // calls changes the bytes each case gets.
  auto noise = [&rng](size_t n) {
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    return s;
  };
  // Maps noise onto an alphabet. 256 is a multiple of both 64 and 16, so the modulo favours no
  // letter; base64 then carries 6 random bits per byte and hex 4, which leaves deflate something
  // to save.
  auto spelled = [&noise](size_t n, const char* alphabet, size_t letters) {
    std::string s = noise(n);
    for (char& c : s) c = alphabet[static_cast<uint8_t>(c) % letters];
    return s;
  };
  const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // A stamp in front, as many applications put one.
  const std::string stamped = "1734350000123456789;" + noise(32768 - 20);
  struct Case {
    const char* name;
    std::string payload;
    uint32_t expected;
    // Whether deflate is expected to run, which differs from whether its result is used: 1023
    // bytes of noise are deflated and then sent plain.
    bool deflated;
  };
  const Case cases[] = {
      {"noise 1 KiB", noise(1024), kPyxCompressionNone, false},
      {"noise 32 KiB", noise(32768), kPyxCompressionNone, false},
      {"stamped noise 32 KiB", stamped, kPyxCompressionNone, false},
      {"noise below the probe size", noise(1023), kPyxCompressionNone, true},
      {"base64 8 KiB", spelled(8192, kBase64, 64), kPyxCompressionZlib, true},
      {"hex 8 KiB", spelled(8192, "0123456789abcdef", 16), kPyxCompressionZlib, true},
      {"text 32 KiB", text(32768), kPyxCompressionZlib, true},
  };
  for (const Case& c : cases) {
    // A new filter for each case, because the allocation count covers the filter's whole life and
    // would stay above zero after the first case that deflates.
    PyxCompressionFilter filter(kThreshold);
    PyxMessage m;
    m.payload = c.payload;
    EXPECT_EQ(0, filter.onSend(m)) << c.name;
    EXPECT_EQ(c.expected, m.compression) << c.name;
    EXPECT_EQ(c.payload, m.payload) << c.name;
    EXPECT_EQ(c.deflated, filter.zlibAllocationsForTest() > 0) << c.name << ": deflate ran";
    if (c.expected == kPyxCompressionNone) continue;
    std::string back;
    ASSERT_EQ(0, commons::uncompressBuffer(m.compressedPayload, back)) << c.name;
    EXPECT_EQ(c.payload, back) << c.name;
  }
}

TEST(PyxCompressionFilterTest, ZlibStatesAreAllocatedOnceForAllMessages) {
  PyxCompressionFilter filter(kThreshold);
  PyxMessage first;
  first.payload = text(1000);
  ASSERT_EQ(0, filter.onSend(first));
  // One receive as well as one send, so that the inflate state also exists before the count is
  // taken.
  PyxMessage firstIn = received(kPyxCompressionZlib, first.compressedPayload);
  ASSERT_EQ(0, filter.onReceive(firstIn));
  const uint64_t blocks = filter.zlibAllocationsForTest();
  EXPECT_GT(blocks, 0u);
  // Sizes rise, fall and repeat, so a state rebuilt for a larger or a smaller message would raise
  // the count.
  for (size_t size : {128u, 32768u, 5000u, 200u, 32768u}) {
    PyxMessage out;
    out.payload = text(size);
    ASSERT_EQ(0, filter.onSend(out));
    ASSERT_EQ(kPyxCompressionZlib, out.compression) << size;
    PyxMessage in = received(kPyxCompressionZlib, out.compressedPayload);
    ASSERT_EQ(0, filter.onReceive(in));
    EXPECT_EQ(out.payload, in.payload);
  }
  EXPECT_EQ(blocks, filter.zlibAllocationsForTest());
}

TEST(PyxCompressionFilterTest, ConsecutiveMessagesDoNotShareBytes) {
  PyxCompressionFilter filter(kThreshold);
  PyxMessage first;
  first.payload = text(4000);
  ASSERT_EQ(0, filter.onSend(first));
  PyxMessage second;
  // Much shorter than the first message: output left over from the first stream would show up in
  // the second.
  second.payload = std::string(200, 'z');
  ASSERT_EQ(0, filter.onSend(second));
  std::string back;
  ASSERT_EQ(0, commons::uncompressBuffer(second.compressedPayload, back));
  EXPECT_EQ(second.payload, back);

  PyxMessage rx1 = received(kPyxCompressionZlib, first.compressedPayload);
  PyxMessage rx2 = received(kPyxCompressionZlib, second.compressedPayload);
  ASSERT_EQ(0, filter.onReceive(rx1));
  ASSERT_EQ(0, filter.onReceive(rx2));
  EXPECT_EQ(first.payload, rx1.payload);
  EXPECT_EQ(second.payload, rx2.payload);
}

TEST(PyxCompressionFilterTest, SendAndReceiveOverThePacket) {
  PyxCompressionFilter sender(kThreshold);
  PyxMessage out;
  out.kind = kPyxKindChannelString;
  out.payload = text(1000);
  ASSERT_EQ(0, sender.onSend(out));
  PyxMessagePacket packet;
  fillMessagePacket(out, "me", packet);
  // The algorithm travels in the packet's flags and the compressed bytes take the place of the
  // payload.
  EXPECT_EQ(1u, compressionOfFlags(packet.flags));
  EXPECT_EQ(out.compressedPayload, packet.payload);

  // A second filter, so that inflating cannot lean on state left from the send.
  PyxCompressionFilter receiver(kThreshold);
  PyxMessage in = messageFromPacket(packet, 0);
  EXPECT_TRUE(in.payload.empty());
  ASSERT_EQ(0, receiver.onReceive(in));
  EXPECT_EQ(text(1000), in.payload);
}

TEST(PyxCompressionFilterTest, ReceiveDropsWhatDoesNotInflate) {
  PyxCompressionFilter filter(kThreshold);
  struct Case {
    const char* name;
    std::string bytes;
  };
  std::string truncated = deflated(text(500));
  // Cut in the middle, so inflate runs out of input before the end of the stream.
  truncated.resize(truncated.size() / 2);
  std::string badCheck = deflated(text(500));
  // The last byte belongs to the Adler-32 trailer, so the deflate data is intact and just the
  // final check fails. XOR with a nonzero value is sure to change it.
  badCheck.back() = static_cast<char>(badCheck.back() ^ 0x5a);
  const Case cases[] = {
      {"empty", ""},
      {"not zlib", "definitely not a zlib stream"},
      {"truncated", truncated},
      {"bad adler32", badCheck},
  };
  for (const Case& c : cases) {
    PyxMessage m = received(kPyxCompressionZlib, c.bytes);
    EXPECT_EQ(1, filter.onReceive(m)) << c.name;
    // Output inflated before the error must not stay in the message.
    EXPECT_TRUE(m.payload.empty()) << c.name;
  }
}

TEST(PyxCompressionFilterTest, InflationIsBoundedAt64KiB) {
  PyxCompressionFilter filter(kThreshold);
  // Both streams are a few hundred bytes on the wire.
  PyxMessage fits = received(kPyxCompressionZlib, deflated(std::string(65536, 'a')));
  ASSERT_LT(fits.compressedPayload.size(), 1024u);
  EXPECT_EQ(0, filter.onReceive(fits));
  EXPECT_EQ(65536u, fits.payload.size());

  // One byte over the limit is dropped whole, not cut to 65536.
  PyxMessage bomb = received(kPyxCompressionZlib, deflated(std::string(65537, 'a')));
  EXPECT_EQ(1, filter.onReceive(bomb));
  EXPECT_TRUE(bomb.payload.empty());

  PyxMessage bigger = received(kPyxCompressionZlib, deflated(std::string(8 << 20, 'a')));
  EXPECT_EQ(1, filter.onReceive(bigger));
}

TEST(PyxCompressionFilterTest, PlainPassesUntouchedAndUnknownAlgorithmsAreDropped) {
  PyxCompressionFilter filter(kThreshold);
  // 1 is left out because it is zlib, the algorithm the filter knows.
  for (uint32_t algo : {0u, 2u, 3u}) {
    PyxMessage m = received(algo, "raw-bytes");
    if (algo == 0) m.payload = "plain";
    // An algorithm the client does not know cannot be delivered: dropping it
    // keeps it from being acknowledged as delivered.
    EXPECT_EQ(algo == 0 ? 0 : 1, filter.onReceive(m)) << algo;
    EXPECT_EQ(algo == 0 ? "plain" : "", m.payload) << algo;
    EXPECT_EQ("raw-bytes", m.compressedPayload) << algo;
  }
}

// Gives each test its own configuration object. The path holds the test's name, so settings
// changed by one test do not reach another.
class PyxCompressionConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = std::string("/uw/pyx/config/PyxContext-zip-") +
            ::testing::UnitTest::GetInstance()->current_test_info()->name();
    handle_ = xpal_kobj_open(0, path_.c_str(), XPAL_KOBJ_CREATE);
    ASSERT_GT(handle_, 0);
    // The defaults must be in place before fromConfig reads them; the first check of the test
    // relies on that.
    config::registerMessageDefaults(handle_);
  }
  void TearDown() override {
    xpal_kobj_close(handle_);
    xpal_kobj_rm(0, path_.c_str());
  }
  std::string path_;
  int64_t handle_ = 0;
};

TEST_F(PyxCompressionConfigTest, ThresholdComesFromTheContextSetting) {
  EXPECT_EQ(128u, PyxCompressionFilter::fromConfig(handle_)->threshold());
  ASSERT_TRUE(commons::setParamInt(config::kMsgMinZipLength.key(), handle_, 16));
  auto filter = PyxCompressionFilter::fromConfig(handle_);
  EXPECT_EQ(16u, filter->threshold());
  PyxMessage m;
  // Exactly the new threshold. Sixteen equal bytes still shrink, even with the 6 bytes zlib adds
  // as header and check value.
  m.payload = std::string(16, 'a');
  ASSERT_EQ(0, filter->onSend(m));
  EXPECT_EQ(kPyxCompressionZlib, m.compression);

  // A negative setting switches compression off.
  ASSERT_TRUE(commons::setParamInt(config::kMsgMinZipLength.key(), handle_, -1));
  filter = PyxCompressionFilter::fromConfig(handle_);
  // Long, repetitive text that would compress well, so only the setting can hold it back. The
  // message still carries zlib from the send above, so the filter has to reset it.
  m.payload = text(32000);
  ASSERT_EQ(0, filter->onSend(m));
  EXPECT_EQ(kPyxCompressionNone, m.compression);
}

}  // namespace
}  // namespace zorva::pyx
