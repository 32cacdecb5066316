// The media node factory and its media packet sender: the senders it makes,
// the empty video answers, extension filters by provider name, the packet
// sender's validation, counting, delivery on the main queue and deletion on
// the main queue after an application thread's last release.
#include "rtc/connection/media_node_factory_impl.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audio/tracks/audio_encoded_frame_sender_impl.h"
#include "audio/tracks/audio_pcm_data_sender_impl.h"
#include "base/xpal_wrappers.h"
#include "fakes/main_queue_blocker.h"
#include "fakes/service_log_capture.h"
#include "fakes/uncounted.h"
#include "service/extension_provider_registry.h"
#include "service/ref_counted_object.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace zorva::rtc {
namespace harness_media_node_factory_test {

// Runs a test on xpal's virtual clock with the main queue held. As a base class it is torn down
// last, so a derived fixture's members and the test's locals are gone before the final drains.
class VirtualClock : public ::testing::Test {
 protected:
  VirtualClock() {
    // The second number is the wall time in milliseconds: a sender made before the clock moves
    // reports it as createdMs.
    xpal_vclock_enable(1000, 1700000000000);
    xpal_main_get();
  }
  ~VirtualClock() override {
    // Work still queued, deletions included, has to run while the main queue reference is held.
    // The second drain comes after that reference is dropped but before the clock is disabled.
    xpal_vclock_run_until_idle();
    service::waitForMainQueueDeletions();
    xpal_main_put();
    xpal_vclock_run_until_idle();
    xpal_vclock_disable();
  }
};

// Keeps the bytes of every packet in arrival order, but the options and the queue check only for
// the latest one. There is no locking, so tests read it after draining the queue.
class PacketRecorder : public IMediaPacketReceiver {
 public:
  int onMediaPacket(const uint8_t* packet, size_t length, const PacketOptions& options) override {
    // The bytes are copied with an explicit length, so zero bytes inside a packet are kept and
    // nothing points into the sender's buffer afterwards.
    packets.emplace_back(reinterpret_cast<const char*>(packet), length);
    last = options;
    on_main = xpal_mpq_this() == xpal_mpq_main();
    return 0;
  }
  std::vector<std::string> packets;
  PacketOptions last;
  bool on_main = false;
};

class MediaPacketSender : public VirtualClock {
 protected:
  // The call counter belongs to the class, not to one sender. Without this reset, sends from
  // earlier tests would shift the expected counts and use up the few calls that are logged.
  MediaPacketSender() { MediaPacketSenderImpl::resetCallLogCounterForTest(); }
  static zorva_refptr<MediaPacketSenderImpl> make() {
    return zorva_refptr<MediaPacketSenderImpl>(
        new service::RefCountedObject<MediaPacketSenderImpl>());
  }
  static audio::MediaPacketSendStats stats(MediaPacketSenderImpl& s) {
    audio::MediaPacketSendStats out;
    // A non-fatal check, because gtest's ASSERT macros cannot be used in a function that returns a
    // value. On failure the caller still gets the untouched struct.
    EXPECT_TRUE(s.packetSendStats(out));
    return out;
  }
};

TEST_F(MediaPacketSender, LevelAbove127IsRefusedBeforeCounting) {
  testing::ServiceLogCapture log;
  auto sender = make();
  PacketRecorder r;
  sender->registerPacketReceiver(&r);
  const uint8_t packet[4] = {1, 2, 3, 4};
  PacketOptions options;
  // One past the top of the range 0 to 127. The refused send must leave the call counter at 0, so
  // the valid send after it is counted as call 1.
  options.audioLevelIndication = 128;
  EXPECT_EQ(sender->sendMediaPacket(packet, sizeof(packet), options, 0), -2);
  EXPECT_EQ(MediaPacketSenderImpl::callCountForTest(), 0u);
  EXPECT_EQ(log.count("Invalid audioLevelIndication[128], expected [0 ~ 127]"), 1);
  options.audioLevelIndication = 127;
  options.timestamp = 77;
  EXPECT_EQ(sender->sendMediaPacket(packet, sizeof(packet), options, 0), 0);
  EXPECT_EQ(MediaPacketSenderImpl::callCountForTest(), 1u);
  xpal_vclock_run_until_idle();
  ASSERT_EQ(r.packets.size(), 1u);
  EXPECT_EQ(r.packets[0], std::string("\x01\x02\x03\x04", 4));
  EXPECT_EQ(r.last.timestamp, 77u);
  EXPECT_EQ(r.last.audioLevelIndication, 127);
  EXPECT_TRUE(r.on_main);
  // r was declared after sender and so is destroyed first; unregistering here keeps the sender
  // from holding a dangling receiver.
  EXPECT_EQ(sender->unregisterPacketReceivers(), 0);
}

TEST_F(MediaPacketSender, UnusablePacketsAreRefused) {
  auto sender = make();
  // 65536 bytes, which must be over the sender's limit, while the buffer below sits exactly on it
  // and must be accepted.
  const std::vector<uint8_t> big(64 * 1024, 1);
  const std::vector<uint8_t> largest(MediaPacketSenderImpl::kMaxPacketBytes, 1);
  struct Case {
    const uint8_t* packet;
    size_t length;
    int result;
  } cases[] = {
      {nullptr, 10, -2}, {big.data(), 0, -2}, {big.data(), big.size(), -2},
      {largest.data(), largest.size(), 0}};
  // Covers a null pointer with a length, a valid pointer with no length, a packet that is too long
  // and the longest one allowed. Only the last may reach the statistics checked below.
  for (const Case& c : cases) {
    EXPECT_EQ(sender->sendMediaPacket(c.packet, c.length, PacketOptions{}, 0), c.result)
        << c.length;
  }
  xpal_vclock_run_until_idle();
  EXPECT_EQ(stats(*sender).packets, 1u);
  EXPECT_EQ(stats(*sender).bytes, largest.size());
}

TEST_F(MediaPacketSender, PacketsWithoutReceiversAreCountedAndDropped) {
  auto sender = make();
  const audio::MediaPacketSendStats fresh = stats(*sender);
  EXPECT_EQ(fresh.windowMs, 1000u);
  EXPECT_EQ(fresh.createdMs, 1700000000000);
  const uint8_t packet[100] = {};
  base::XpalAres ares;
  ASSERT_EQ(sender->sendMediaPacket(packet, 100, PacketOptions{}, ares.id()), 0);
  ASSERT_EQ(sender->sendMediaPacket(packet, 60, PacketOptions{}, 0), 0);
  xpal_vclock_run_until_idle();
  // Preset to a value the send would not report, so reading 0 shows that the wait really delivered
  // a result, even though no receiver was registered.
  int64_t out = -999;
  xpal_ares_wait(ares.id(), 0, &out);
  EXPECT_EQ(out, 0);
  EXPECT_EQ(stats(*sender).packets, 2u);
  // 100 bytes from the first send plus 60 from the second.
  EXPECT_EQ(stats(*sender).bytes, 160u);
  // Registration keeps one entry per receiver.
  PacketRecorder r;
  // The answer stays 1 for the first registration, for the same receiver again and for null:
  // neither of the last two adds an entry.
  EXPECT_EQ(sender->registerPacketReceiver(&r), 1);
  EXPECT_EQ(sender->registerPacketReceiver(&r), 1);
  EXPECT_EQ(sender->registerPacketReceiver(nullptr), 1);
  EXPECT_EQ(sender->unregisterPacketReceivers(), 0);
}

TEST_F(MediaPacketSender, OnlyTheFirstThreeCallsWriteAnApiLine) {
  testing::ServiceLogCapture log;
  auto sender = make();
  const uint8_t packet[8] = {};
  for (int i = 0; i < 6; ++i) sender->sendMediaPacket(packet, 8, PacketOptions{}, 0);
  xpal_vclock_run_until_idle();
  // Six sends leave two lines with the length and one notice that further lines are dropped; the
  // remaining three write neither.
  EXPECT_EQ(log.count("length:8"), 2);
  EXPECT_EQ(log.count("... (ignore to avoid too many logs)"), 1);
}

TEST_F(MediaPacketSender, LastReleaseOnAnApplicationThreadDeletesOnTheMainQueue) {
  // Taken as a baseline because the count is not tied to this sender; the test only requires it to
  // come back to where it started.
  const size_t before = service::pendingMainQueueDeletionsForTest();
  PacketRecorder r;
  IMediaPacketSender* raw = nullptr;
  {
    auto sender = make();
    sender->registerPacketReceiver(&r);
    raw = sender.get();
    // This extra reference outlives the smart pointer's scope, which makes the Release on the
    // other thread the last one.
    raw->AddRef();
  }
  const uint8_t packet[3] = {9, 9, 9};
  ASSERT_EQ(raw->sendMediaPacket(packet, 3, PacketOptions{}, 0), 0);
  // Joining first guarantees that the release has happened before the queue is drained.
  std::thread([&] { raw->Release(); }).join();
  xpal_vclock_run_until_idle();
  service::waitForMainQueueDeletions();
  EXPECT_EQ(service::pendingMainQueueDeletionsForTest(), before);
  // The send queued first still reached the receiver: the deletion follows it.
  EXPECT_EQ(r.packets.size(), 1u);
}

// Copies are recycled between sends: a reused copy carries exactly its own
// packet whatever the one before it held, at most the sender's bound of
// spares is kept, and a copy grown past the kept size is freed after use.
TEST_F(MediaPacketSender, RecycledCopiesCarryOnlyTheirOwnBytes) {
  using Records = audio::QueuedSendRecords<PacketOptions>;
  auto sender = make();
  PacketRecorder r;
  sender->registerPacketReceiver(&r);
  // Long and short lengths alternate, so a reused copy that kept old bytes or an old length would
  // show: the 50-byte packet follows a 200-byte one. One entry is a single byte over the kept
  // size.
  const size_t lengths[] = {200, 50, 3000, 1, Records::kKeptBytes + 1, 200, 7};
  std::vector<std::string> sent;
  const auto send = [&](size_t i) {
    std::string bytes(lengths[i % std::size(lengths)], '\0');
    // Each send gets its own pattern, cut to the low byte: send 1 starts 31, 32, 33 and send 2
    // starts 62, 63, 64. Leftovers from a neighbouring send therefore cannot pass as the right
    // bytes.
    for (size_t k = 0; k < bytes.size(); ++k) bytes[k] = static_cast<char>(i * 31 + k);
    PacketOptions options;
    options.timestamp = static_cast<uint32_t>(i);
    ASSERT_EQ(sender->sendMediaPacket(reinterpret_cast<const uint8_t*>(bytes.data()),
                                      bytes.size(), options, 0),
              0);
    sent.push_back(std::move(bytes));
  };
  // More in flight than the spares' bound, then one at a time.
  for (size_t i = 0; i < 3 * Records::kSpareRecords; ++i) send(i);
  xpal_vclock_run_until_idle();
  // How many copies were alive at once depends on how far the main queue
  // lagged: never more than the bound are kept.
  EXPECT_LE(sender->spareSendRecordsForTest(), Records::kSpareRecords);
  EXPECT_GE(sender->spareSendRecordsForTest(), 1u);
  // The index carries on from the first loop, so patterns and timestamps stay distinct. Draining
  // after each send returns its copy before the next send needs one.
  for (size_t i = 3 * Records::kSpareRecords; i < 4 * Records::kSpareRecords; ++i) {
    send(i);
    xpal_vclock_run_until_idle();
    EXPECT_EQ(r.last.timestamp, i);
  }
  EXPECT_EQ(r.packets, sent);
  // The oversized one just went through: its copy is not among the spares.
  auto lone = make();
  const std::vector<uint8_t> large(Records::kKeptBytes + 1, 3);
  ASSERT_EQ(lone->sendMediaPacket(large.data(), large.size(), PacketOptions{}, 0), 0);
  xpal_vclock_run_until_idle();
  EXPECT_EQ(lone->spareSendRecordsForTest(), 0u);
  ASSERT_EQ(lone->sendMediaPacket(large.data(), 100, PacketOptions{}, 0), 0);
  xpal_vclock_run_until_idle();
  EXPECT_EQ(lone->spareSendRecordsForTest(), 1u);
  EXPECT_EQ(sender->unregisterPacketReceivers(), 0);
}

// Sends still queued when the sender is destroyed run free-only: nothing is
// delivered, their waits end, and their copies are freed (ASan sees no leak
// and no use of the gone sender's spares).
TEST_F(MediaPacketSender, SendsQueuedWhenTheSenderGoesAreFreedUndelivered) {
  PacketRecorder r;
  base::XpalAres ares;
  // Owned without reference counting, so reset() destroys the sender right here. A counted one
  // would have its deletion queued behind the sends, which would then be delivered.
  auto sender = std::make_unique<UncountedForTest<MediaPacketSenderImpl>>();
  sender->registerPacketReceiver(&r);
  const uint8_t packet[200] = {};
  // Holds the main queue so that none of the six sends can run before the sender is gone; it is
  // released only after the reset.
  fakes::MainQueueBlocker blocker;
  ASSERT_TRUE(blocker.block());
  ASSERT_EQ(sender->sendMediaPacket(packet, sizeof(packet), PacketOptions{}, ares.id()), 0);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(sender->sendMediaPacket(packet, 20, PacketOptions{}, 0), 0);
  sender.reset();
  blocker.release();
  xpal_vclock_run_until_idle();
  int64_t out = 0;
  // The wait ends as cancelled instead of yielding a result, unlike a send that ran and merely
  // found no receivers.
  EXPECT_EQ(xpal_ares_wait(ares.id(), 0, &out), -ECANCELED);
  EXPECT_TRUE(r.packets.empty());
}

// ---- the factory ----

class FilterStub : public IAudioFilter {
 public:
  bool processFrame(const AudioPcmFrame&, AudioPcmFrame&) override { return true; }
  int getPreferredSampleRate() override { return 0; }
  int getPreferredChannelCount() override { return 0; }
  void setEnabled(bool) override {}
  bool isEnabled() override { return true; }
  int setProperty(const char*, const void*, int) override { return 0; }
  int getProperty(const char*, void*, int) override { return 0; }
  const char* getName() const override { return "stub_filter"; }
};

class ProviderStub : public IExtensionProvider {
 public:
  void setExtensionControl(IExtensionControl*) override {}
  void listExtensions(ExtensionMetaInfo*, int& count) override { count = 0; }
  zorva_refptr<IAudioFilter> createAudioFilter(const char* name) override {
    // Recorded before the name is looked at, so the flag shows that the provider was reached even
    // when it has no such filter.
    created_on_main = xpal_mpq_this() == xpal_mpq_main();
    if (std::string(name) != "stub_filter") return {};
    return zorva_refptr<IAudioFilter>(new service::RefCountedObject<FilterStub>());
  }
  bool created_on_main = false;
};

class MediaNodeFactory : public VirtualClock {
 protected:
  // The factory is made while the earlier registry is still installed; the fixture's own takes
  // over in the body, so lookups during a test must go through the current registry.
  MediaNodeFactory() : factory_(createMediaNodeFactory()) {
    ExtensionProviderRegistry::install(&registry_);
  }
  ~MediaNodeFactory() override {
    // The factory and the registered providers are let go while this registry is still the
    // installed one. The earlier one must be back before registry_ is destroyed, or the global
    // pointer would dangle.
    factory_ = nullptr;
    registry_.clear();
    // The process's engine globals installed theirs once, when they were
    // made: the suites after this one need it back.
    ExtensionProviderRegistry::install(previous_);
  }
  // Initialised before the constructor body runs, so it captures the registry that was installed
  // before the fixture's own.
  ExtensionProviderRegistry* const previous_ = ExtensionProviderRegistry::instance();
  ExtensionProviderRegistry registry_;
  zorva_refptr<IMediaNodeFactory> factory_;
};

TEST_F(MediaNodeFactory, MakesTheThreeSendersOfThisSystem) {
  auto pcm = factory_->createAudioPcmDataSender();
  auto encoded = factory_->createAudioEncodedFrameSender();
  auto packets = factory_->createMediaPacketSender();
  ASSERT_TRUE(pcm && encoded && packets);
  EXPECT_NE(dynamic_cast<audio::AudioPcmDataSenderImpl*>(pcm.get()), nullptr);
  EXPECT_NE(dynamic_cast<audio::AudioEncodedFrameSenderImpl*>(encoded.get()), nullptr);
  EXPECT_NE(dynamic_cast<MediaPacketSenderImpl*>(packets.get()), nullptr);
  // Each call makes a new one.
  EXPECT_NE(factory_->createMediaPacketSender().get(), packets.get());
}

TEST_F(MediaNodeFactory, VideoAndSourceOperationsAnswerEmpty) {
  EXPECT_FALSE(factory_->createCameraCapturer());
  EXPECT_FALSE(factory_->createScreenCapturer());
  EXPECT_FALSE(factory_->createVideoMixer());
  EXPECT_FALSE(factory_->createVideoFrameTransceiver());
  EXPECT_FALSE(factory_->createVideoFrameSender());
  EXPECT_FALSE(factory_->createVideoEncodedImageSender());
  EXPECT_FALSE(factory_->createVideoRenderer());
  EXPECT_FALSE(factory_->createMediaPlayerSource(0));
  EXPECT_FALSE(factory_->createMediaStreamingSource());
  EXPECT_FALSE(factory_->createVideoFrameAdapter());
  EXPECT_FALSE(factory_->reserved1());
}

TEST_F(MediaNodeFactory, ExtensionFiltersComeFromTheNamedProvider) {
  zorva_refptr<ProviderStub> provider(new service::RefCountedObject<ProviderStub>());
  ASSERT_EQ(registry_.addProvider("stub.provider", provider.get()), 0);
  // The filter is there on return with no drain in between, although the provider ran on the main
  // queue: the call waits for that work to finish.
  auto filter = factory_->createAudioFilter("stub.provider", "stub_filter");
  ASSERT_TRUE(filter);
  EXPECT_STREQ(filter->getName(), "stub_filter");
  EXPECT_TRUE(provider->created_on_main);
  // A known provider without that filter and an unknown provider both give an empty pointer, so
  // callers have to test the result.
  EXPECT_FALSE(factory_->createAudioFilter("stub.provider", "other"));
  EXPECT_FALSE(factory_->createAudioFilter("missing.provider", "stub_filter"));
  EXPECT_FALSE(factory_->createVideoFilter("stub.provider", "v"));
  EXPECT_FALSE(factory_->createVideoSink("stub.provider", "v"));
  // Null names are refused before anything is posted.
  provider->created_on_main = false;
  EXPECT_FALSE(factory_->createAudioFilter(nullptr, "stub_filter"));
  EXPECT_FALSE(factory_->createAudioFilter("stub.provider", nullptr));
  EXPECT_FALSE(provider->created_on_main);
}

TEST_F(MediaNodeFactory, RegistryNamesCataloguedExtensions) {
  // No provider was added in this test, so the pair is unknown to the registry; a null provider
  // name is tolerated in the same way.
  EXPECT_EQ(registry_.getExtensionName("stub.provider", "stub_filter"), "");
  EXPECT_EQ(registry_.getExtensionName(nullptr, "x"), "");
}

}  // namespace harness_media_node_factory_test
}  // namespace zorva::rtc
