// Topics of stream channels on the in-memory data-channel bus: clients'
// topic managers join, publish, subscribe and receive through the bus; the
// results and messages reach each client's recorder through its notifier on
// the virtual clock.
#include "pyx/channel/topic_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/xpal_wrappers.h"
#include "commons/proto/pyxsdk.pb-c.h"
#include "commons/protobuf_message.h"
#include "fakes/fake_topic_bus.h"
#include "fakes/pyx_event_queue.h"
#include "fakes/pyx_event_recorder.h"
#include "fakes/service_log_capture.h"
#include "pyx/channel/topic_records.h"
#include "pyx/core/event_notifier.h"
#include "pyx/message/message_encryptor.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"
#include "zorva/pyx_config.h"
#include "zorva/pyx_error_codes.h"

namespace zorva::pyx::topic_manager_test {

using pyx::testing::FakeLocalDataChannel;
using pyx::testing::FakeTopicBus;
using pyx::testing::FakeTopicChannel;
using pyx::testing::FakeTopicInfos;
using pyx::testing::FakeTopicLocalUser;
using pyx::testing::PyxEventRecorder;
using pyx::testing::PyxRecordedEvent;
using pyx::testing::ScopedEventQueue;
using Strings = std::vector<std::string>;
using namespace std::string_literals;

constexpr uint64_t kStartTick = 500000;
// Wall time at which each test's virtual clock starts. It is the base of the send times expected
// in records: after an advance of 70 ms a published record must carry 1700000000070.
constexpr int64_t kStartWallMs = 1700000000000;

PyxEncryptionConfig encryptionWith(const char* key, int32_t mode = kPyxEncryptionAes256Gcm) {
  PyxEncryptionConfig c;
  c.encryptionMode = mode;
  c.encryptionKey = key;
  // A fixed salt (1, 8, 15 ... 218, each within one byte), so encryptors made from the same key
  // text also share the salt and differ only when the key does.
  for (int i = 0; i < 32; ++i) c.encryptionSalt[i] = static_cast<uint8_t>(i * 7 + 1);
  return c;
}

// Stands in for the host a topic manager works against. Events the manager raises go through
// notifier_ into recorder, where tests read them back, and tests set the server time and the
// encryptor by hand.
class TopicHostDouble : public IPyxTopicHost {
 public:
  explicit TopicHostDouble(std::string userId) : userId_(std::move(userId)), notifier_(&recorder) {}

  PyxEventNotifier& notifier() override { return notifier_; }
  // Null until encryptWith() is called, which is how a client that does not encrypt looks to the
  // manager.
  PyxMessageEncryptor* encryptor() override { return encryptor_.get(); }
  int64_t serverTimeMs() override { return serverTime; }
  const std::string& userId() override { return userId_; }

  // An encryptor of `key`; with initialize false one that cannot encrypt.
  void encryptWith(const char* key, bool initialize = true) {
    // Replaces any earlier encryptor before the optional initialize, so with initialize false the
    // host has an encryptor that is not null but has no key. The method returns void because the
    // ASSERT inside needs it; a failure there ends this helper, not the calling test.
    encryptor_ = std::make_unique<PyxMessageEncryptor>();
    if (initialize) {
      ASSERT_TRUE(encryptor_->initialize(encryptionWith(key)));
    }
  }

  // Declared before notifier_, which is constructed with its address: members are destroyed in
  // reverse order, so the recorder outlives the notifier that reports to it.
  PyxEventRecorder recorder;
  // Half a second past kStartWallMs, so that a message stamped with the server time can be told
  // from one stamped with the local clock.
  int64_t serverTime = 1700000000500;

 private:
  std::string userId_;
  PyxEventNotifier notifier_;
  std::unique_ptr<PyxMessageEncryptor> encryptor_;
};

// One simulated user. The bus provides user and this struct only points to it, while host and
// topics are owned here. The manager is built on references to the other two, so topics comes last
// and is destroyed first.
struct TopicClient {
  FakeTopicLocalUser* user = nullptr;
  std::unique_ptr<TopicHostDouble> host;
  std::unique_ptr<PyxTopicManager> topics;

  PyxEventRecorder& events() { return host->recorder; }
  // The payloads delivered, as "topic/publisher/payload/type/customType".
  Strings messages() {
    // Built from what the recorder holds so far, in arrival order, so each call gives the whole
    // history and not just the news since the last call. The time stamp in numbers[1] is left out
    // and has to be checked on the event itself.
    Strings out;
    for (const PyxRecordedEvent& e : events().eventsOf("onMessageEvent")) {
      out.push_back(e.name + "/" + e.list1[0] + "/" + e.text + "/" + std::to_string(e.numbers[0]) +
                    "/" + e.list1[1]);
    }
    return out;
  }
};

// Runs several clients in one process. Calls on the managers go through the main queue, and time
// moves only with the virtual clock, so a test sees a settled state after each helper returns.
class TopicManager : public ::testing::Test {
 protected:
  void SetUp() override {
    // The clock is switched to virtual time before the queues are set up, and TearDown() switches
    // it back only once they are gone.
    xpal_vclock_enable(kStartTick, kStartWallMs);
    ASSERT_GT(xpal_main_get(), 0);
    queue_ = std::make_unique<ScopedEventQueue>();
  }
  void TearDown() override {
    // Managers are destroyed on the main queue, where they are created and called. The idle run
    // that follows lets tasks still posted finish while the hosts, with their notifiers and
    // recorders, still exist; only then are the clients cleared.
    onMain([this] {
      for (auto& [name, c] : clients_) c.topics.reset();
    });
    xpal_vclock_run_until_idle();
    clients_.clear();
    queue_.reset();
    xpal_main_put();
    xpal_vclock_disable();
  }

  // Creates the client on first use, so a test can name a user without setting it up. References
  // stay valid while further clients are added, because std::map does not move its elements; tests
  // rely on this when they keep a TopicClient& across joins of others.
  TopicClient& client(const std::string& userId) {
    auto it = clients_.find(userId);
    if (it != clients_.end()) return it->second;
    TopicClient& c = clients_[userId];
    c.user = &bus.add(userId);
    c.host = std::make_unique<TopicHostDouble>(userId);
    onMain([&] { c.topics = std::make_unique<PyxTopicManager>("stream", *c.user, *c.host); });
    // Leaves nothing pending from the creation, so what the caller does next starts from a quiet
    // bus and queue.
    settle();
    return c;
  }

  static void onMain(const std::function<void()>& fn) {
    // Callers capture locals by reference and read them right after this returns, so fn has to be
    // finished by then; a call that merely posted the task would leave rc unset and the references
    // dangling.
    ASSERT_EQ(0, base::callOnQueue(xpal_mpq_main(), 0, "test", [&](uint64_t, void*) { fn(); }));
  }
  // Runs `fn` on the main queue, then every bus delivery and every posted
  // result and event.
  void step(const std::function<void()>& fn) {
    onMain([&] {
      fn();
      // Flushed inside the same task as fn, so bus traffic caused by fn is delivered before the
      // clock runs the posted work in settle().
      bus.flush();
    });
    settle();
  }
  void settle() {
    onMain([&] { bus.flush(); });
    // Bus traffic that these tasks themselves produce is not flushed here; it waits for the next
    // settle() or step().
    xpal_vclock_run_until_idle();
  }

  int join(const std::string& who, const std::string& topic, JoinTopicOptions options = {}) {
    TopicClient& c = client(who);
    // Starts at 1, not 0, so that a step whose function never ran does not read as success. The
    // other helpers do the same.
    int rc = 1;
    step([&] { rc = c.topics->joinTopic(topic, options, 1); });
    return rc;
  }
  int leave(const std::string& who, const std::string& topic, uint64_t requestId = 2) {
    TopicClient& c = client(who);
    int rc = 1;
    step([&] { rc = c.topics->leaveTopic(topic, requestId); });
    return rc;
  }
  int publish(const std::string& who, const std::string& topic, const std::string& message,
              TopicMessageOptions options = {}) {
    TopicClient& c = client(who);
    int rc = 1;
    step([&] {
      rc = c.topics->publishTopicMessage(topic, message.data(), message.size(), options);
    });
    return rc;
  }
  int subscribe(const std::string& who, const std::string& topic, const Strings& users,
                uint64_t requestId = 3) {
    std::vector<const char*> list;
    for (const auto& u : users) list.push_back(u.c_str());
    // An empty user list becomes a null pointer with count 0. The manager reads that as "no
    // particular users": subscribe then picks publishers itself, and unsubscribe drops the whole
    // topic. The pointers refer to the strings in users, which outlive the step.
    TopicOptions options{list.empty() ? nullptr : list.data(), list.size()};
    TopicClient& c = client(who);
    int rc = 1;
    step([&] { rc = c.topics->subscribeTopic(topic, options, requestId); });
    return rc;
  }
  int unsubscribe(const std::string& who, const std::string& topic, const Strings& users) {
    std::vector<const char*> list;
    for (const auto& u : users) list.push_back(u.c_str());
    TopicOptions options{list.empty() ? nullptr : list.data(), list.size()};
    TopicClient& c = client(who);
    int rc = 1;
    step([&] { rc = c.topics->unsubscribeTopic(topic, options); });
    return rc;
  }
  Strings subscribedUsers(const std::string& who, const std::string& topic, int* code = nullptr) {
    TopicClient& c = client(who);
    Strings out;
    step([&] {
      // Zeroed first, so a call that fails without filling the list yields no names. The names are
      // copied into out within the same main-queue task, before anything else can change the
      // manager's subscriptions.
      UserList list{};
      const int rc = c.topics->getSubscribedUserList(topic, list);
      if (code != nullptr) *code = rc;
      for (size_t i = 0; i < list.userCount; ++i) out.push_back(list.users[i]);
    });
    return out;
  }
  // Hands `packet` to `to` as from `from`'s channel `id` carrying `topic`.
  void inject(const std::string& to, const std::string& from, int32_t id, const std::string& meta,
              const std::string& packet) {
    TopicClient& c = client(to);
    // Goes around the sender's manager, so a test can choose sequence, channel id and meta freely,
    // and the sender need not be a client at all.
    onMain([&] { bus.deliver(*c.user, from, id, meta, packet); });
    settle();
  }
  static std::string metaOf(const std::string& topic) {
    PyxTopicRecords records;
    std::string out;
    records.writeMetadata(topic, out);
    return out;
  }
  static std::string packetOf(const PyxTopicMessageRecord& r) {
    PyxTopicRecords records;
    std::string out;
    records.writeMessage(r, out);
    return out;
  }
  // The payload comes in as a view and may still be read when the record is written, so its
  // characters must last until packetOf() returns. Calls that pass a temporary string do both in
  // one expression, which keeps it alive long enough.
  static PyxTopicMessageRecord plain(std::string_view payload, int64_t sequence) {
    PyxTopicMessageRecord r;
    r.payload = payload;
    r.payloadLength = static_cast<int32_t>(payload.size());
    r.sequence = sequence;
    r.sendTs = kStartWallMs;
    return r;
  }

  // Declared first and so destroyed last, since the clients point to users that live in the bus.
  FakeTopicBus bus;
  std::unique_ptr<ScopedEventQueue> queue_;
  std::map<std::string, TopicClient> clients_;
};

// ---- own topics ----

TEST_F(TopicManager, ASecondJoinIsANoOpAndTheNinthTopicIsRefused) {
  JoinTopicOptions options;
  options.qos = 1;
  options.priority = 3;
  options.syncWithMedia = true;
  options.meta = "about news";
  ASSERT_EQ(0, join("alice", "news", options));
  TopicClient& alice = client("alice");
  ASSERT_EQ(1u, alice.user->created.size());
  const FakeLocalDataChannel& ch = *alice.user->created[0];
  EXPECT_TRUE(ch.config.ordered);
  EXPECT_TRUE(ch.config.syncWithAudio);
  EXPECT_EQ(128, ch.config.compressionLength);
  EXPECT_EQ(3, ch.config.priority);
  EXPECT_EQ(std::optional<int32_t>(7), ch.config.channelId);
  EXPECT_EQ(metaOf("news"), ch.meta) << "the meta names the topic, not the join's meta text";

  // Joined again with default options: the call succeeds, but the channel made with the first
  // options stays the only one.
  EXPECT_EQ(0, join("alice", "news"));
  EXPECT_EQ(1u, alice.user->created.size()) << "no second data channel";
  // With "news" these make eight topics, which use up the ids 7 down to 0. The ninth is refused
  // before it reaches the user, so the list of calls below ends at "publish 0".
  for (int i = 1; i < 8; ++i) EXPECT_EQ(0, join("alice", "t" + std::to_string(i)));
  EXPECT_EQ(kPyxErrTopicCountLimitExceeded, join("alice", "ninth"));
  EXPECT_EQ(8u, alice.user->publishedChannels.size());
  EXPECT_EQ((Strings{"publish 7", "publish 6", "publish 5", "publish 4", "publish 3", "publish 2",
                     "publish 1", "publish 0"}),
            alice.user->calls);

  // The limit is checked from both sides: 257 characters are refused and 256 accepted. The refused
  // join leaves nothing behind, as the same topic can be joined right after it.
  const std::string longMeta(257, 'm');
  options.meta = longMeta.c_str();
  EXPECT_EQ(kPyxErrInvalidTopicMeta, join("bob", "news", options));
  const std::string fullMeta(256, 'm');
  options.meta = fullMeta.c_str();
  EXPECT_EQ(0, join("bob", "news", options));
}

TEST_F(TopicManager, TheFirstTopicGetsSevenAndALeftIdIsReusedFirst) {
  // a, b and c get 7, 6 and 5. When c leaves, 5 is free again and d takes it; e then gets 4, the
  // next id not used before.
  for (const char* t : {"a", "b", "c"}) ASSERT_EQ(0, join("alice", t, {0, 0, "m", false}));
  TopicClient& alice = client("alice");
  ASSERT_NE(nullptr, alice.user->published(5));
  EXPECT_EQ(0, leave("alice", "c", 44));
  EXPECT_EQ(nullptr, alice.user->published(5));
  EXPECT_EQ(0, join("alice", "d"));
  ASSERT_NE(nullptr, alice.user->published(5));
  EXPECT_EQ(metaOf("d"), alice.user->published(5)->meta);
  EXPECT_EQ(0, join("alice", "e"));
  EXPECT_NE(nullptr, alice.user->published(4));

  const auto left = alice.events().eventsOf("onLeaveTopicResult");
  ASSERT_EQ(1u, left.size());
  EXPECT_EQ(44u, left[0].requestId);
  EXPECT_EQ(0, left[0].code);
  EXPECT_EQ("c", left[0].name);
  EXPECT_EQ("m", left[0].text) << "the meta given at join";
  EXPECT_EQ(kPyxErrTopicNotJoined, leave("alice", "c"));
  EXPECT_EQ(kPyxErrTopicNotJoined, publish("alice", "c", "x"));
}

TEST_F(TopicManager, AFailedPublishGivesItsIdBackAtOnce) {
  TopicClient& alice = client("alice");
  alice.user->publishResult = -1;
  // Ten failures are more than the eight ids there are, so if each one kept its id, the later join
  // of "news" could not succeed.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(kPyxErrJoinTopicFailed, join("alice", "news"));
  alice.user->failCreate = true;
  // Publishing works again here, so the next failure can come only from creating the channel, the
  // earlier of the two steps that can fail.
  alice.user->publishResult = 0;
  EXPECT_EQ(kPyxErrJoinTopicFailed, join("alice", "news"));
  alice.user->failCreate = false;
  // Eleven failures used up no id: the topic gets 7, and eight topics fit.
  ASSERT_EQ(0, join("alice", "news"));
  EXPECT_NE(nullptr, alice.user->published(7));
  for (int i = 1; i < 8; ++i) EXPECT_EQ(0, join("alice", "t" + std::to_string(i)));
  EXPECT_EQ(kPyxErrTopicCountLimitExceeded, join("alice", "ninth"));
  EXPECT_EQ(kPyxErrTopicNotJoined, publish("alice", "never", "x"));
}

TEST_F(TopicManager, PublishFailuresGiveTheirCodes) {
  ASSERT_EQ(0, join("alice", "news"));
  TopicClient& alice = client("alice");
  FakeLocalDataChannel& ch = *alice.user->published(7);
  ch.sendResult = -1;
  EXPECT_EQ(kPyxErrPublishFailed, publish("alice", "news", "lost"));
  ch.sendResult = 0;
  // An encryptor that never initialised cannot encrypt.
  alice.host->encryptWith("k", false);
  EXPECT_EQ(kPyxErrEncryptMessageFailed, publish("alice", "news", "secret"));
  // Neither failure left a packet on the channel. For the encryption failure this matters most:
  // the message must not go out in clear instead.
  EXPECT_TRUE(ch.sent.empty());
}

TEST_F(TopicManager, MessagesCarryTheRecordFieldsAndTheSendTime) {
  ASSERT_EQ(0, join("alice", "news"));
  TopicClient& alice = client("alice");
  TopicMessageOptions options;
  options.messageType = 1;
  options.customType = "chat";
  // The caller's time goes to the channel as its capture time, not into the record: the record's
  // sendTs is the wall clock at the publish, 70 ms after the start. Without a caller's time the
  // capture time is 0.
  options.sendTs = 1234;
  xpal_vclock_advance(70);
  ASSERT_EQ(0, publish("alice", "news", "one", options));
  ASSERT_EQ(0, publish("alice", "news", "two"));
  const FakeLocalDataChannel& ch = *alice.user->published(7);
  ASSERT_EQ(2u, ch.sent.size());
  EXPECT_EQ((std::vector<uint64_t>{1234, 0}), ch.captureTimes);
  PyxTopicRecords records;
  PyxTopicMessageRecord r;
  ASSERT_TRUE(records.readMessage(ch.sent[0], r));
  EXPECT_EQ(1, r.messageType);
  EXPECT_EQ("one", r.payload);
  EXPECT_EQ(3, r.payloadLength);
  EXPECT_EQ(0, r.sequence);
  EXPECT_EQ(kStartWallMs + 70, r.sendTs);
  EXPECT_FALSE(r.encrypted);
  EXPECT_EQ("chat", r.customType);
  // Read into the same r on purpose of the last check below: the "chat" left from the first record
  // must be gone when the second one has no custom type.
  ASSERT_TRUE(records.readMessage(ch.sent[1], r));
  EXPECT_EQ(1, r.sequence);
  EXPECT_EQ(kPyxMessageBinary, r.messageType);
  EXPECT_EQ("", r.customType);
  // Leaving and joining again starts the count over.
  ASSERT_EQ(0, leave("alice", "news"));
  ASSERT_EQ(0, join("alice", "news"));
  ASSERT_EQ(0, publish("alice", "news", "three"));
  // The channel is looked up again because leaving took the earlier one off id 7; ch still refers
  // to that one.
  ASSERT_TRUE(records.readMessage(alice.user->published(7)->sent[0], r));
  EXPECT_EQ(0, r.sequence);
}

// ---- subscriptions ----

TEST_F(TopicManager, SeventyUsersGiveSixtyFourSucceededAndTheLastSixFailed) {
  Strings users;
  // The names run from u100 to u169, all with three digits, so text order and number order agree.
  for (int i = 0; i < 70; ++i) users.push_back("u" + std::to_string(100 + i));
  Strings shuffled = users;
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
  // The call returns 0 although six users do not fit; which ones failed is told only by the result
  // event.
  ASSERT_EQ(0, subscribe("bob", "news", shuffled, 9));
  const auto results = client("bob").events().eventsOf("onSubscribeTopicResult");
  ASSERT_EQ(1u, results.size());
  EXPECT_EQ(9u, results[0].requestId);
  // The list went in shuffled, yet the first 64 by name, u100 to u163, are the ones taken. Which
  // users win when there are too many thus depends on their names and not on the caller's order.
  EXPECT_EQ(Strings(users.begin(), users.begin() + 64), results[0].list1);
  EXPECT_EQ(Strings(users.begin() + 64, users.end()), results[0].list2);
  EXPECT_EQ(Strings(users.begin(), users.begin() + 64), subscribedUsers("bob", "news"));

  // Already subscribed users count as succeeded; the topic is full.
  ASSERT_EQ(0, subscribe("bob", "news", {"u100", "zed"}, 10));
  const auto again = client("bob").events().eventsOf("onSubscribeTopicResult");
  ASSERT_EQ(2u, again.size());
  EXPECT_EQ((Strings{"u100"}), again[1].list1);
  EXPECT_EQ((Strings{"zed"}), again[1].list2);
}

TEST_F(TopicManager, FiftyTopicsMaySubscribeAndTheFiftyFirstIsRefused) {
  // Nobody publishes any of these topics, so a topic that only holds pre-subscriptions counts
  // toward the limit as well.
  for (int i = 0; i < 50; ++i) ASSERT_EQ(0, subscribe("bob", "t" + std::to_string(i), {"alice"}));
  EXPECT_EQ(0, subscribe("bob", "t0", {"carol"})) << "a subscribed topic takes more users";
  EXPECT_EQ(kPyxErrTopicCountLimitExceeded, subscribe("bob", "t50", {"alice"}));
}

TEST_F(TopicManager, APreSubscriptionSubscribesWhenThePublisherAppears) {
  ASSERT_EQ(0, subscribe("bob", "news", {"alice", "carol"}, 5));
  TopicClient& bob = client("bob");
  EXPECT_TRUE(bob.user->calls.empty()) << "nobody publishes yet";
  auto results = bob.events().eventsOf("onSubscribeTopicResult");
  ASSERT_EQ(1u, results.size());
  // Both count as succeeded although neither publishes: for a named user, success means the
  // subscription is kept, not that a channel was found.
  EXPECT_EQ((Strings{"alice", "carol"}), results[0].list1);
  EXPECT_TRUE(results[0].list2.empty());

  ASSERT_EQ(0, join("alice", "news"));
  EXPECT_EQ((Strings{"subscribe alice 7"}), bob.user->calls) << "once, and no calibration";
  const auto topicEvents = bob.events().eventsOf("onTopicEvent");
  ASSERT_FALSE(topicEvents.empty());
  EXPECT_EQ((Strings{"news:alice/"}), topicEvents.back().list1);

  ASSERT_EQ(0, publish("alice", "news", "hello", {0, 0, "greeting"}));
  EXPECT_EQ((Strings{"news/alice/hello/0/greeting"}), bob.messages());
  const auto m = bob.events().eventsOf("onMessageEvent");
  EXPECT_EQ(1700000000500, m[0].numbers[1]) << "stamped with the server time";

  // carol is still pre-subscribed; her topic arrives later, on her id.
  ASSERT_EQ(0, join("carol", "other"));
  // "other" has taken carol's 7, so her "news" is on 6 while alice's is on 7. The id has to come
  // from the publisher's own announcement.
  ASSERT_EQ(0, join("carol", "news"));
  EXPECT_EQ((Strings{"subscribe alice 7", "subscribe carol 6"}), bob.user->calls);
}

TEST_F(TopicManager, RandomSubscribeTakesThePublishersOrIsRefusedWithoutAny) {
  EXPECT_EQ(kPyxErrTopicNotFound, subscribe("bob", "news", {}));
  ASSERT_EQ(0, join("alice", "news"));
  ASSERT_EQ(0, join("carol", "news"));
  ASSERT_EQ(0, subscribe("bob", "news", {}, 8));
  TopicClient& bob = client("bob");
  // Both are on 7 because each user numbers channels separately; a channel is identified by user
  // and id together.
  EXPECT_EQ((Strings{"subscribe alice 7", "subscribe carol 7"}), bob.user->calls);
  const auto results = bob.events().eventsOf("onSubscribeTopicResult");
  ASSERT_EQ(1u, results.size());
  EXPECT_EQ((Strings{"alice", "carol"}), results[0].list1);
  // An own topic nobody else publishes may be random-subscribed.
  ASSERT_EQ(0, join("bob", "mine"));
  EXPECT_EQ(0, subscribe("bob", "mine", {}));
}

TEST_F(TopicManager, UnsubscribeByUserAndAsAWhole) {
  ASSERT_EQ(0, join("alice", "news"));
  ASSERT_EQ(0, subscribe("bob", "news", {"alice", "carol"}));
  TopicClient& bob = client("bob");
  // A user who is not subscribed and one named twice do not make the call fail. carol had only a
  // pre-subscription, so removing her causes no call on the user, as the list below shows.
  ASSERT_EQ(0, unsubscribe("bob", "news", {"carol", "zed", "carol"}));
  EXPECT_EQ((Strings{"alice"}), subscribedUsers("bob", "news"));
  ASSERT_EQ(0, unsubscribe("bob", "news", {"alice"}));
  EXPECT_EQ((Strings{"subscribe alice 7", "unsubscribe alice 7"}), bob.user->calls);
  int code = 0;
  EXPECT_TRUE(subscribedUsers("bob", "news", &code).empty());
  EXPECT_EQ(kPyxErrTopicNotSubscribed, code) << "the last user took the topic with it";
  EXPECT_EQ(kPyxErrTopicNotSubscribed, unsubscribe("bob", "news", {}));

  ASSERT_EQ(0, subscribe("bob", "news", {"alice", "dave"}));
  ASSERT_EQ(0, unsubscribe("bob", "news", {}));
  EXPECT_EQ("unsubscribe alice 7", bob.user->calls.back());
  EXPECT_EQ(kPyxErrTopicNotSubscribed, unsubscribe("bob", "news", {}));
  // dave's pre-subscription went too: his later topic is not subscribed.
  ASSERT_EQ(0, join("dave", "news"));
  // Had the pre-subscription been kept, the last call would now be "subscribe dave 7".
  EXPECT_EQ("unsubscribe alice 7", bob.user->calls.back());
  ASSERT_EQ(0, publish("alice", "news", "unheard"));
  EXPECT_TRUE(bob.messages().empty());
}

TEST_F(TopicManager, AMovedChannelIsCalibratedToItsNewId) {
  ASSERT_EQ(0, join("alice", "news"));
  ASSERT_EQ(0, subscribe("bob", "news", {"alice"}));
  ASSERT_EQ(0, leave("alice", "news"));
  // The subscription survives the removal; the topic comes back on id 6.
  ASSERT_EQ(0, join("alice", "other"));
  ASSERT_EQ(0, join("alice", "news"));
  TopicClient& bob = client("bob");
  // The old id is given up before the new one is taken. Had the subscription stayed on 7, bob
  // would be tied to the channel that now carries "other".
  EXPECT_EQ((Strings{"subscribe alice 7", "unsubscribe alice 7", "subscribe alice 6"}),
            bob.user->calls);
  ASSERT_EQ(0, publish("alice", "news", "moved"));
  EXPECT_EQ((Strings{"news/alice/moved/0/"}), bob.messages());
}

// ---- receiving ----

TEST_F(TopicManager, UnorderedArrivalsAreCountedAndLoggedButDelivered) {
  zorva::testing::ServiceLogCapture log;
  ASSERT_EQ(0, join("alice", "news"));
  ASSERT_EQ(0, subscribe("bob", "news", {"alice"}));
  const std::string meta = metaOf("news");
  // 0 1 2 in order; then 4 6 ... 22 (a gap each time, 11 arrivals) and 3
  // (backwards): twelve unordered arrivals, logged at the 1st and 11th.
  std::vector<int64_t> sequences{0, 1, 2};
  // Adds the eleven values 4 to 24. Each is two past the one before, so each is unordered; with 3
  // at the end there are 15 packets, 12 of them unordered.
  for (int64_t s = 4; s <= 24; s += 2) sequences.push_back(s);
  sequences.push_back(3);
  for (int64_t s : sequences) {
    inject("bob", "alice", 7, meta, packetOf(plain("m" + std::to_string(s), s)));
  }
  EXPECT_EQ(sequences.size(), client("bob").messages().size());
  EXPECT_EQ(2, log.count("news receive unordered packet cnt"));
  // Expects 2, not 1, because the count goes by substring: "cnt 1" is also found in the line that
  // ends in "cnt 11".
  EXPECT_EQ(2, log.count("news receive unordered packet cnt 1"));
  EXPECT_EQ(1, log.count("news receive unordered packet cnt 11"));
}

TEST_F(TopicManager, EncryptedMessagesRoundTripBetweenClientsWithOneKey) {
  client("alice").host->encryptWith("shared key");
  client("bob").host->encryptWith("shared key");
  client("carol").host->encryptWith("another key");
  ASSERT_EQ(0, join("alice", "news"));
  ASSERT_EQ(0, subscribe("bob", "news", {"alice"}));
  ASSERT_EQ(0, subscribe("carol", "news", {"alice"}));
  ASSERT_EQ(0, subscribe("dave", "news", {"alice"}));
  const std::string message(100, 'x');
  ASSERT_EQ(0, publish("alice", "news", message, {2, 0, "ct"}));
  ASSERT_EQ(0, publish("alice", "news", "short"));

  PyxTopicRecords records;
  PyxTopicMessageRecord r;
  ASSERT_TRUE(records.readMessage(client("alice").user->published(7)->sent[0], r));
  EXPECT_TRUE(r.encrypted);
  // The record carries the length of the plaintext, so the receiver can cut the padding off again:
  // 100 bytes are padded to 112, and the 16-byte tag makes 128.
  EXPECT_EQ(100, r.payloadLength);
  EXPECT_EQ(112u + 16u, r.payload.size()) << "padded to blocks, plus the tag";
  EXPECT_EQ(std::string_view::npos, r.payload.find(std::string(16, 'x')));

  EXPECT_EQ((Strings{"news/alice/" + message + "/2/ct", "news/alice/short/0/"}),
            client("bob").messages());
  EXPECT_TRUE(client("carol").messages().empty()) << "another key cannot decrypt";
  EXPECT_TRUE(client("dave").messages().empty()) << "a client that does not encrypt drops them";
}

// Ciphertext does not deflate: an encrypting client's topic channels send
// uncompressed, a clear client's compress from 128 bytes on.
TEST_F(TopicManager, OnlyAClientThatDoesNotEncryptCompressesItsTopicChannels) {
  struct Case {
    const char* user;
    bool encrypts;
    int32_t compressionLength;
  };
  for (const Case& c : {Case{"alice", false, 128}, Case{"bob", true, 0}}) {
    SCOPED_TRACE(c.user);
    // Set before the joins, since the compression length is part of the config a channel is
    // created with.
    if (c.encrypts) client(c.user).host->encryptWith("k");
    ASSERT_EQ(0, join(c.user, "news"));
    ASSERT_EQ(0, join(c.user, "sport"));
    const auto& created = client(c.user).user->created;
    ASSERT_EQ(2u, created.size());
    for (const auto& channel : created) EXPECT_EQ(c.compressionLength, channel->config.compressionLength);
  }
}

TEST_F(TopicManager, AnEncryptedMessageIsDroppedByAClientThatDoesNotEncrypt) {
  zorva::testing::ServiceLogCapture log;
  client("alice").host->encryptWith("k");
  ASSERT_EQ(0, join("alice", "news"));
  ASSERT_EQ(0, subscribe("bob", "news", {"alice"}));
  ASSERT_EQ(0, publish("alice", "news", "secret"));
  EXPECT_TRUE(client("bob").messages().empty());
  EXPECT_EQ(1, log.count("in PYX_ENCRYPTION_MODE_NONE but received encrypted message, discard"));
}

// A payload length the plaintext does not hold would show bytes of the
// previous message left in the decryption buffer.
TEST_F(TopicManager, APayloadLengthOutsideThePlaintextIsDropped) {
  client("bob").host->encryptWith("k");
  ASSERT_EQ(0, join("alice", "news"));
  ASSERT_EQ(0, subscribe("bob", "news", {"alice"}));
  PyxMessageEncryptor encryptor;
  ASSERT_TRUE(encryptor.initialize(encryptionWith("k")));
  const auto sealed = [&](const std::string& text, int32_t payloadLength) {
    // 32 extra bytes leave room for padding and tag: 40 bytes become 48 plus 16, which is 64 of
    // the 72 available, and "hi" becomes 16 plus 16, which is 32 of 34.
    std::vector<uint8_t> out(text.size() + 32);
    const int32_t n =
        encryptor.encrypt({reinterpret_cast<const uint8_t*>(text.data()), text.size()}, out);
    // EXPECT and not ASSERT, because ASSERT returns without a value and this lambda returns a
    // string.
    EXPECT_GT(n, 0);
    PyxTopicMessageRecord r = plain("", 0);
    // Refers to out, a local of this lambda, so the record has to be written by packetOf() before
    // the lambda returns.
    r.payload = std::string_view(reinterpret_cast<const char*>(out.data()), static_cast<size_t>(n));
    r.payloadLength = payloadLength;
    r.encrypted = true;
    return packetOf(r);
  };
  const std::string meta = metaOf("news");
  const std::string earlier(40, 'E');
  inject("bob", "alice", 7, meta, sealed(earlier, 40));
  // The claimed 40 exceeds even the 16 bytes that "hi" is padded to, and the -1 after it is below
  // zero; both are dropped. The same text with its true length 2 is delivered, so the text itself
  // was not the reason.
  inject("bob", "alice", 7, meta, sealed("hi", 40));
  inject("bob", "alice", 7, meta, sealed("hi", -1));
  inject("bob", "alice", 7, meta, sealed("hi", 2));
  EXPECT_EQ((Strings{"news/alice/" + earlier + "/0/", "news/alice/hi/0/"}),
            client("bob").messages());
}

// Each case takes a packet that would be delivered (alice, id 7, meta "news", a readable record)
// and spoils one part of it, so the drop can be laid to that part. Meta and packet are std::string
// because they may hold arbitrary bytes.
struct BadPacketCase {
  const char* name;
  const char* from;
  int32_t channelId;
  std::string meta;
  std::string packet;
};

TEST_F(TopicManager, BadPacketsAreDroppedWithAWarning) {
  zorva::testing::ServiceLogCapture log;
  ASSERT_EQ(0, join("alice", "news"));
  ASSERT_EQ(0, subscribe("bob", "news", {"alice"}));
  const std::string good = packetOf(plain("ok", 0));
  const BadPacketCase cases[] = {
      {"not a record", "alice", 7, metaOf("news"), "\x12\x09short"s},
      {"oversized", "alice", 7, metaOf("news"), packetOf(plain(std::string(70000, 'o'), 0))},
      {"channel id 8", "alice", 8, metaOf("news"), good},
      {"channel id -1", "alice", -1, metaOf("news"), good},
      {"unknown user", "mallory", 7, metaOf("news"), good},
      {"empty user", "", 7, metaOf("news"), good},
      {"topic not subscribed", "alice", 7, metaOf("sports"), good},
      {"meta no record", "alice", 7, "\xff\xff\xff"s, good},
      {"meta empty topic", "alice", 7, "", good},
      {"meta long topic", "alice", 7, metaOf(std::string(17, 'n')), good},
  };
  for (const BadPacketCase& c : cases) {
    // Cleared for each case, so that a warning from an earlier one cannot satisfy the check below.
    log.clear();
    inject("bob", c.from, c.channelId, c.meta, c.packet);
    EXPECT_TRUE(client("bob").messages().empty()) << c.name;
    EXPECT_GE(log.count("[pyx-topic]"), 1) << c.name << ": dropped with a warning";
  }
  // The channel still works afterwards, also under a long meta (read each
  // time, never remembered) that names the topic.
  inject("bob", "alice", 7, metaOf("news"), good);
  // Built field by field because metaOf() sets only the topic, and this case needs a metadata text
  // as well.
  commons::ProtobufMessage longMeta(zorva__pb__pyxsdk__topic_metadata__descriptor);
  longMeta.setField("topic", "news");
  longMeta.setField("metadata", std::string(300, 'x'));
  inject("bob", "alice", 7, longMeta.serializeToString(), packetOf(plain("long", 1)));
  inject("bob", "alice", 7, longMeta.serializeToString(), packetOf(plain("again", 2)));
  EXPECT_EQ((Strings{"news/alice/ok/0/", "news/alice/long/0/", "news/alice/again/0/"}),
            client("bob").messages());
}

TEST_F(TopicManager, BadAnnouncementsAreIgnored) {
  TopicClient& bob = client("bob");
  // bob waits for alice's "news", so if one of the bad channels were taken for a topic, it would
  // show as a subscribe call.
  ASSERT_EQ(0, subscribe("bob", "news", {"alice"}));
  const std::vector<std::pair<std::string, std::vector<FakeTopicChannel>>> added{
      {"alice",
       {{7, "\xff\xff"s},
        {6, ""},
        {5, metaOf(std::string(17, 'n'))},
        {8, metaOf("news")},
        {-1, metaOf("news")}}},
      {"", {{4, metaOf("news")}}},
  };
  // The same list is passed twice. In it, ids 8 and -1 lie outside 0 to 7, one topic name has 17
  // characters, two metas name no topic, and the one well-formed channel belongs to an empty user
  // id.
  onMain([&] { bus.announce(*bob.user, added, added); });
  settle();
  EXPECT_TRUE(bob.user->calls.empty()) << "no channel of these is a topic";
  EXPECT_EQ(kPyxErrTopicNotFound, subscribe("bob", "other", {}));
  // Null lists and null channel arrays are survived.
  step([&] {
    bob.topics->onRemoteDataChannelsUpdated(nullptr, 3, nullptr, 2);
    rtc::UserDataChannelInfo empty;
    empty.userId = pyx::testing::fakeTopicText("alice");
    empty.count = 4;
    bob.topics->onRemoteDataChannelsUpdated(&empty, 1, &empty, 1);
    bob.topics->onDataChannelMessage(empty, pyx::testing::fakeTopicText("x"));
  });
  // A good announcement after them still subscribes.
  ASSERT_EQ(0, join("alice", "news"));
  EXPECT_EQ((Strings{"subscribe alice 7"}), bob.user->calls);
}

TEST_F(TopicManager, ResultsPostedBeforeTheManagerGoesAreDropped) {
  ASSERT_EQ(0, join("alice", "news"));
  TopicClient& alice = client("alice");
  // Leave, subscribe and destruction share one main-queue task, so results posted by the first two
  // cannot run until the manager is gone. settle() then runs them, and they must neither touch the
  // manager nor report anything. alice.topics is null from here on, so the helpers that call it
  // cannot be used for alice.
  onMain([&] {
    ASSERT_EQ(0, alice.topics->leaveTopic("news", 5));
    const char* users[] = {"bob"};
    ASSERT_EQ(0, alice.topics->subscribeTopic("x", TopicOptions{users, 1}, 6));
    alice.topics.reset();
  });
  settle();
  EXPECT_TRUE(alice.events().eventsOf("onLeaveTopicResult").empty());
  EXPECT_TRUE(alice.events().eventsOf("onSubscribeTopicResult").empty());
  EXPECT_TRUE(alice.user->observers.empty()) << "unregistered on destruction";
}

TEST_F(TopicManager, ResetForgetsTopicsSubscriptionsAndIds) {
  ASSERT_EQ(0, join("alice", "a"));
  ASSERT_EQ(0, join("alice", "b"));
  ASSERT_EQ(0, subscribe("alice", "news", {"bob"}));
  TopicClient& alice = client("alice");
  step([&] { alice.topics->reset(); });
  EXPECT_EQ(kPyxErrTopicNotJoined, publish("alice", "a", "x"));
  int code = 0;
  subscribedUsers("alice", "news", &code);
  EXPECT_EQ(kPyxErrTopicNotSubscribed, code);
  EXPECT_EQ((Strings{"publish 7", "publish 6"}), alice.user->calls) << "no unpublish on reset";
  // The ids start over at 7 (the bus still holds the old channel there).
  alice.user->publishedChannels.clear();
  ASSERT_EQ(0, join("alice", "c"));
  EXPECT_EQ("publish 7", alice.user->calls.back());
}

}  // namespace zorva::pyx::topic_manager_test
