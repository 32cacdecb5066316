// The topic message paths of a stream channel, against a raw protobuf-c pack
// plus one OpenSSL AES-256-GCM seal of the same bytes in the same run.
//
// - BM_TopicPublishPath: encrypt, sequence, pack and hand to a data channel
//   that drops the packet.
// - BM_TopicReceivePath: the same packet received: parse, order statistics,
//   decrypt, payload length check and the notifier (no handler registered,
//   so nothing is posted).
// - BM_TopicReceiveDeliverPath: the same with a handler registered on a real
//   event queue, in wall time.
// - BM_ProtobufcPackSeal: the anchor, a reused EVP context sealing the
//   message and protobuf-c packing the record around the ciphertext.
//
// Each reports allocs (operator new calls per message; protobuf-c's own
// allocations through malloc are not counted, the topics make none).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "alloc_counter.h"
#include "base/string_impl.h"
#include "commons/proto/pyxsdk.pb-c.h"
#include "pyx/channel/topic_manager.h"
#include "pyx/channel/topic_records.h"
#include "pyx/core/event_notifier.h"
#include "pyx/message/message_encryptor.h"
#include "xpal/xpal.h"
#include "zorva/pyx_config.h"

namespace {

using namespace zorva;
using namespace zorva::pyx;

class NullDataChannel final : public rtc::ILocalDataChannel {
 public:
  explicit NullDataChannel(const rtc::DataChannelConfig& config) : config_(config) {}
  void AddRef() const override { ++refs_; }
  bool Release() const override {
    if (--refs_ == 0) {
      delete this;
      return false;
    }
    return true;
  }
  bool HasOneRef() const override { return refs_ == 1; }
  int sendDataPacket(const char* data, size_t length, uint64_t, int64_t) override {
    benchmark::DoNotOptimize(data);
    benchmark::DoNotOptimize(length);
    if (keep) last.assign(data, length);
    return 0;
  }
  int setMetaData(const char*, size_t, int64_t) override { return 0; }
  std::optional<int32_t> channelId() const override { return config_.channelId; }

  // The last packet, kept only when asked (the receive benchmark's input).
  bool keep = false;
  std::string last;

 private:
  ~NullDataChannel() override = default;
  rtc::DataChannelConfig config_;
  mutable int refs_ = 0;
};

class NullLocalUser final : public IPyxTopicLocalUser {
 public:
  zorva_refptr<rtc::ILocalDataChannel> createLocalDataChannel(
      const rtc::DataChannelConfig& config) override {
    channel = new NullDataChannel(config);
    return channel;
  }
  int publishDataChannel(rtc::ILocalDataChannel*) override { return 0; }
  int unpublishDataChannel(rtc::ILocalDataChannel*) override { return 0; }
  int subscribeDataChannel(const std::string&, int32_t) override { return 0; }
  int unsubscribeDataChannel(const std::string&, int32_t) override { return 0; }
  int registerDataChannelObserver(rtc::IDataChannelObserver*) override { return 0; }
  int unregisterDataChannelObserver(rtc::IDataChannelObserver*) override { return 0; }

  zorva_refptr<NullDataChannel> channel;
};

PyxEncryptionConfig benchEncryption() {
  PyxEncryptionConfig config;
  config.encryptionMode = kPyxEncryptionAes256Gcm;
  config.encryptionKey = "bench topic key";
  for (int i = 0; i < 32; ++i) config.encryptionSalt[i] = static_cast<uint8_t>(i);
  return config;
}

class BenchTopicHost final : public IPyxTopicHost {
 public:
  BenchTopicHost() : notifier_(nullptr) { encryptor_.initialize(benchEncryption()); }
  PyxEventNotifier& notifier() override { return notifier_; }
  PyxMessageEncryptor* encryptor() override { return &encryptor_; }
  int64_t serverTimeMs() override { return 1700000000000; }
  const std::string& userId() override { return userId_; }

 private:
  std::string userId_ = "bench-user";
  PyxEventNotifier notifier_;
  PyxMessageEncryptor encryptor_;
};

void reportAllocations(benchmark::State& state, uint64_t before) {
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(benchAllocations() - before) /
                                                static_cast<double>(state.iterations()));
}

void BM_TopicPublishPath(benchmark::State& state) {
  NullLocalUser user;
  BenchTopicHost host;
  PyxTopicManager topics("stream", user, host);
  if (topics.joinTopic("news", {}, 1) != 0) {
    state.SkipWithError("join failed");
    return;
  }
  const std::string message(static_cast<size_t>(state.range(0)), 'm');
  TopicMessageOptions options;
  options.customType = "chat";
  // Warm the reused buffers before counting.
  topics.publishTopicMessage("news", message.data(), message.size(), options);
  const uint64_t before = benchAllocations();
  for (auto _ : state) {
    if (topics.publishTopicMessage("news", message.data(), message.size(), options) != 0) {
      state.SkipWithError("publish failed");
      break;
    }
  }
  reportAllocations(state, before);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_TopicPublishPath)->Arg(64)->Arg(1024);

// The application event queue as the service object publishes it, and a
// handler on it that reads every byte; for the receive path with delivery.
class BenchEventQueue {
 public:
  BenchEventQueue() {
    qid_ = xpal_mpq_create_flags(0, 0, 0, "ZorvaEvent", nullptr, nullptr, nullptr);
    setQid(qid_);
  }
  ~BenchEventQueue() {
    setQid(0);
    if (qid_ > 0) xpal_mpq_destroy_wait(qid_);
  }
  bool ok() const { return qid_ > 0; }

 private:
  static void setQid(int qid) {
    const int64_t h = xpal_kobj_open(0, "/uw/pyx/event", XPAL_KOBJ_OPEN | XPAL_KOBJ_CREATE);
    if (h <= 0) return;
    xpal_value_set_pointer(h, "qid", reinterpret_cast<void*>(static_cast<intptr_t>(qid)));
    xpal_kobj_close(h);
  }
  int qid_ = 0;
};

class BenchTopicHandler final : public IPyxEventHandler {
 public:
  void onMessageEvent(const PyxMessageEvent* e) override {
    uint64_t sum = 0;
    for (size_t i = 0; i < e->messageLength; ++i) sum += static_cast<uint8_t>(e->message[i]);
    checksum.fetch_add(sum, std::memory_order_relaxed);
    received.fetch_add(1, std::memory_order_release);
  }
  std::atomic<uint64_t> checksum{0};
  std::atomic<int64_t> received{0};
};

// `handler` null: the notifier has no handler, so nothing is posted.
void topicReceive(benchmark::State& state, BenchTopicHandler* handler) {
  // The packet a sender of the same key publishes.
  NullLocalUser senderUser;
  BenchTopicHost senderHost;
  PyxTopicManager sender("stream", senderUser, senderHost);
  sender.joinTopic("news", {}, 1);
  senderUser.channel->keep = true;
  const std::string message(static_cast<size_t>(state.range(0)), 'm');
  TopicMessageOptions options;
  options.customType = "chat";
  sender.publishTopicMessage("news", message.data(), message.size(), options);
  const std::string packet = senderUser.channel->last;

  NullLocalUser user;
  BenchTopicHost host;
  PyxTopicManager topics("stream", user, host);
  const char* users[] = {"alice"};
  topics.subscribeTopic("news", TopicOptions{users, 1}, 2);
  PyxTopicRecords records;
  std::string meta;
  records.writeMetadata("news", meta);
  rtc::DataChannelInfo channel;
  channel.channelId = 7;
  channel.meta = util::AString(new base::StringImpl(meta));
  rtc::UserDataChannelInfo info;
  info.userId = util::AString(new base::StringImpl("alice"));
  info.channels = &channel;
  info.count = 1;
  topics.onRemoteDataChannelsUpdated(&info, 1, nullptr, 0);
  const util::AString bytes(new base::StringImpl(packet));
  if (handler != nullptr) host.notifier().addHandler(handler);

  // Warm: the delivery pool holds as many records as a burst has in flight.
  for (int i = 0; i < 64; ++i) topics.onDataChannelMessage(info, bytes);
  int64_t sent = 64;
  const auto settle = [&] {
    if (handler == nullptr) return;
    while (handler->received.load(std::memory_order_acquire) < sent) std::this_thread::yield();
  };
  settle();
  const uint64_t before = benchAllocations();
  for (auto _ : state) {
    topics.onDataChannelMessage(info, bytes);
    // A handler that keeps up: at most a burst of records in flight.
    if (++sent % 32 == 0) settle();
  }
  settle();
  reportAllocations(state, before);
  if (handler != nullptr) host.notifier().removeHandler(handler);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_TopicReceivePath(benchmark::State& state) { topicReceive(state, nullptr); }
BENCHMARK(BM_TopicReceivePath)->Arg(64)->Arg(1024);

// As BM_TopicReceivePath with a handler on a real event queue: posting, the
// handler's task on the queue's thread and the record's return to the pool,
// in bursts of 32 that the handler works off before the next; wall time, so
// the queue thread's wake-ups count.
void BM_TopicReceiveDeliverPath(benchmark::State& state) {
  BenchEventQueue queue;
  if (!queue.ok()) {
    state.SkipWithError("no event queue");
    return;
  }
  BenchTopicHandler handler;
  topicReceive(state, &handler);
}
BENCHMARK(BM_TopicReceiveDeliverPath)->Arg(64)->Arg(1024)->UseRealTime();

void BM_ProtobufcPackSeal(benchmark::State& state) {
  uint8_t key[32];
  uint8_t iv[12];
  for (int i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(i * 3);
  for (int i = 0; i < 12; ++i) iv[i] = static_cast<uint8_t>(i * 5);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, nullptr);
  const std::string message(static_cast<size_t>(state.range(0)), 'm');
  std::vector<uint8_t> sealed(message.size() + 32);
  std::vector<uint8_t> packed(message.size() + 128);
  static char kChat[] = "chat";
  const uint64_t before = benchAllocations();
  for (auto _ : state) {
    int n = 0;
    int fin = 0;
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv);
    EVP_EncryptUpdate(ctx, sealed.data(), &n, reinterpret_cast<const uint8_t*>(message.data()),
                      static_cast<int>(message.size()));
    EVP_EncryptFinal_ex(ctx, sealed.data() + n, &fin);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, sealed.data() + n + fin);
    Zorva__Pb__Pyxsdk__StreamMessageProtocol record =
        ZORVA__PB__PYXSDK__STREAM_MESSAGE_PROTOCOL__INIT;
    record.payload.data = sealed.data();
    record.payload.len = static_cast<size_t>(n + fin + 16);
    record.payloadlength = static_cast<int32_t>(message.size());
    record.sequence = static_cast<int64_t>(state.iterations());
    record.sendts = 1700000000000;
    record.encrypted = 1;
    record.customtype.data = reinterpret_cast<uint8_t*>(kChat);
    record.customtype.len = 4;
    const size_t size = protobuf_c_message_get_packed_size(&record.base);
    protobuf_c_message_pack(&record.base, packed.data());
    benchmark::DoNotOptimize(size);
    benchmark::DoNotOptimize(packed.data());
  }
  reportAllocations(state, before);
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ProtobufcPackSeal)->Arg(64)->Arg(1024);

}  // namespace

BENCHMARK_MAIN();
