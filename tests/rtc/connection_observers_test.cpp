/*
 * Drives one connection through its listener interfaces and checks what arrives, how often, and in
 * which turn of the main queue. The fixture runs on a virtual clock, so queued work runs when a
 * test drains the queue. Work for the connection mostly goes through onMain, which queues a
 * function and drains; entry points called straight from a test body are followed by a drain where
 * their effect is deferred. The recording observers turn callbacks into plain values or strings,
 * and a log shared with the environment doubles holds emitted calls. Observers are locals of the
 * tests, so they are unregistered, or the connection is destroyed, before they go out of scope.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ap/service_configuration.h"
#include "connection_doubles.h"
#include "connection_engine_doubles.h"
#include "rtc/connection/parameter_vfs_id_manager.h"
#include "rtc/connection/rtc_connection_impl.h"
#include "rtc/media_transport/data_stream_packet.h"
#include "service/engine_environment.h"
#include "service/zorva_service_impl.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace zorva::rtc {
namespace {

using testing::ConnectionCallLog;
using testing::RecordingCallContext;

struct RecordingNetworkObserver : INetworkObserver {
  std::vector<int> uplinks;
  std::vector<std::string> downlinks;
  void onUplinkInfoChanged(const UplinkNetworkInfo& info) override { uplinks.push_back(info.value); }
  // Flattens a record to "a,peerCount" followed by one user id per peer, so value 9 with the peers
  // "user-1" and an empty id reads "9,2,user-1,". The text is built inside the callback, so
  // nothing in the record has to outlive it.
  void onDownlinkInfoChanged(const DownlinkNetworkInfo& info) override {
    std::string text = std::to_string(info.a) + "," + std::to_string(info.peerCount);
    // Appending a null char pointer to a string is undefined, so this loop relies on the record
    // having a text for each of its peerCount entries, even where the source had null.
    for (int i = 0; i < info.peerCount; ++i) text += std::string(",") + info.peers[i].userId;
    downlinks.push_back(text);
  }
};

// The deleters are plain function pointers and cannot carry state, so their calls are counted in
// globals that SetUp sets back to zero.
int gFirstDeleterCalls = 0;
int gSecondDeleterCalls = 0;
// Counts without deleting, since the observers passed in are locals of the tests.
void firstDeleter(INetworkObserver*) { ++gFirstDeleterCalls; }
void secondDeleter(INetworkObserver*) { ++gSecondDeleterCalls; }

// A deleter that unregisters another observer from inside its call.
RtcConnectionImpl* gReentrantConnection = nullptr;
INetworkObserver* gReentrantOther = nullptr;
// Runs while the outer unregister call is still on the stack, so the set of observers changes in
// the middle of that call. Both globals must be set before an observer with this deleter is
// removed.
void reentrantDeleter(INetworkObserver*) {
  gReentrantConnection->unregisterNetworkObserverInternal(gReentrantOther);
}

class RtcConnectionObservers : public ::testing::Test {
 protected:
  static constexpr int kId = 6400;

  void SetUp() override {
    gFirstDeleterCalls = 0;
    gSecondDeleterCalls = 0;
    // Ticks start at 5000, the number the later checks build on: 5000 for the connected state and
    // 5000 + 40 = 5040 for the first remote media.
    xpal_vclock_enable(5000, 1700000000000);
    service_ = service::ZorvaService::acquire();
    ASSERT_NE(service_, nullptr);
    // Installed before the connection is made and initialised; the tests then reach the call
    // double through env_.lastCall.
    setEngineEnvironment(&env_);
    onMain([this] {
      conn_ = std::make_unique<testing::ServicesConnection>(kId, 1);
      service_->registerConnection(kId, conn_.get());
      conn_->initializeEx(serviceConfig_, RtcConnectionConfigurationEx{});
    });
  }
  // Undoes SetUp in reverse: the connection ends on the main queue while the environment, the
  // service and the virtual clock are still there. The reset does nothing when a test has already
  // destroyed the connection.
  void TearDown() override {
    onMain([this] { conn_.reset(); });
    setEngineEnvironment(nullptr);
    service::ZorvaService::releaseService();
    xpal_vclock_disable();
  }
  template <typename Fn>
  void onMain(Fn fn) {
    // fn is captured by reference, which holds because the queue is drained before onMain returns
    // and fn goes out of scope. Draining also runs what fn itself queued, so a test can check
    // deferred results right after the call.
    base::callOnQueue(xpal_mpq_main(), 0, "test", [&fn](uint64_t, void*) { fn(); });
    xpal_vclock_run_until_idle();
  }

  // Declared before env_, which is constructed with it.
  ConnectionCallLog log_;
  testing::ServicesEnvironment env_{log_};
  service::ZorvaService* service_ = nullptr;
  ap::ZorvaServiceConfiguration serviceConfig_;
  std::unique_ptr<testing::ServicesConnection> conn_;
};

TEST_F(RtcConnectionObservers, RegistrationKeepsTheFirstDeleterAndUnknownRemovalCallsNone) {
  RecordingNetworkObserver a;
  RecordingNetworkObserver never;
  // A null observer is refused with -2 at once, with no drain needed to see it.
  EXPECT_EQ(conn_->registerNetworkObserver(nullptr, nullptr, 0), -2);
  EXPECT_EQ(conn_->unregisterNetworkObserver(nullptr), -2);
  base::XpalAres ares;
  EXPECT_EQ(conn_->registerNetworkObserver(&a, &firstDeleter, ares.id()), 0);
  // The registration is finished by the drain. The wait below has a timeout of 0, so the result
  // must already be there when it is called.
  xpal_vclock_run_until_idle();
  int64_t count = 0;
  EXPECT_EQ(0, xpal_ares_wait(ares.id(), 0, &count));
  EXPECT_EQ(count, 1);
  // Registering the same observer again succeeds, but the entry keeps firstDeleter; the counters
  // at the end show that secondDeleter was never taken.
  EXPECT_EQ(conn_->registerNetworkObserver(&a, &secondDeleter, 0), 0);
  xpal_vclock_run_until_idle();
  // The results match the number of observers left: 1 while a is still registered, then 0 once a
  // itself is removed.
  EXPECT_EQ(conn_->unregisterNetworkObserver(&never), 1);
  EXPECT_EQ(gFirstDeleterCalls + gSecondDeleterCalls, 0);
  EXPECT_EQ(conn_->unregisterNetworkObserver(&a), 0);
  // Checked without a drain in between, so the public unregister must have run the deleter before
  // it returned.
  EXPECT_EQ(gFirstDeleterCalls, 1);
  EXPECT_EQ(gSecondDeleterCalls, 0);
}

TEST_F(RtcConnectionObservers, DestroyingTheConnectionCallsEveryDeleter) {
  RecordingNetworkObserver a;
  onMain([&] { conn_->registerNetworkObserverInternal(&a, &firstDeleter); });
  // The observer is still registered here, so the connection's end is what has to run its deleter.
  onMain([this] { conn_.reset(); });
  EXPECT_EQ(gFirstDeleterCalls, 1);
}

TEST_F(RtcConnectionObservers, DeleterUnregisteringInsideItsCallIsSafe) {
  RecordingNetworkObserver a;
  RecordingNetworkObserver b;
  gReentrantConnection = conn_.get();
  gReentrantOther = &b;
  onMain([&] {
    conn_->registerNetworkObserverInternal(&a, &reentrantDeleter);
    conn_->registerNetworkObserverInternal(&b, &secondDeleter);
    // Removing a runs reentrantDeleter, which removes b in turn. The result is still 1, so the
    // nested removal does not lower the number reported for the outer one.
    EXPECT_EQ(conn_->unregisterNetworkObserverInternal(&a), 1);
  });
  EXPECT_EQ(gSecondDeleterCalls, 1);
  // b already went in the nested call, so this finds nothing to remove and no observer is left.
  onMain([&] { EXPECT_EQ(conn_->unregisterNetworkObserverInternal(&b), 0); });
}

TEST_F(RtcConnectionObservers, SameAllocationValueNotifiesOnce) {
  RecordingNetworkObserver a;
  onMain([&] {
    conn_->registerNetworkObserverInternal(&a, nullptr);
    unsigned int v = 300;
    conn_->onAllocationValue(v);
    // The repeated 300 is swallowed while the 400 after it passes, so the comparison is with the
    // last value and not a limit of one notification.
    conn_->onAllocationValue(v);
    unsigned int w = 400;
    conn_->onAllocationValue(w);
    int direct = 7;
    // This value comes in by another entry point and reaches the same uplink callback, giving 300,
    // 400, 7.
    conn_->onNetworkValue(direct);
  });
  EXPECT_EQ(a.uplinks, (std::vector<int>{300, 400, 7}));
  // a is a local with no deleter while the connection lives until TearDown, so it has to be
  // removed before this scope ends.
  onMain([&] { conn_->unregisterNetworkObserverInternal(&a); });
}

TEST_F(RtcConnectionObservers, AllocationLimitsAndConnectedState) {
  // The first argument leads to the upper limit and the second to the lower, each raised by three
  // tenths: 500000 becomes 650000 and 100000 becomes 130000. The emitted call names the lower
  // limit first.
  conn_->OnAllocationLimitedUpdated(500000, 100000);
  xpal_vclock_run_until_idle();
  EXPECT_EQ(conn_->lowerBandwidthLimitForTest(), 130000);
  EXPECT_EQ(conn_->upperBandwidthLimitForTest(), 650000);
  EXPECT_EQ(log_.calls.back(), "emitBandwidthLimit(130000,650000)");
  log_.calls.clear();
  // The limits did not change since the log was cleared, yet reaching the connected state emits
  // them again, exactly once.
  onMain([&] { conn_->setConnectionState(kConnectionStateConnected); });
  EXPECT_EQ(log_.calls, std::vector<std::string>{"emitBandwidthLimit(130000,650000)"});
  EXPECT_EQ(conn_->firstConnectedTickForTest(), 5000u);
  EXPECT_TRUE(conn_->isConnected());
}

TEST_F(RtcConnectionObservers, DownlinkRecordIsCopiedAndBadCountsGiveNoEntries) {
  RecordingNetworkObserver a;
  std::string id = "user-1";
  // The second peer has a null user id on purpose; the copy must turn it into an empty text, which
  // shows as the trailing comma in "9,2,user-1,".
  PeerDownlinkInfo peers[2] = {{id.c_str(), 1, 2, 3}, {nullptr, 4, 5, 6}};
  onMain([&] {
    conn_->registerNetworkObserverInternal(&a, nullptr);
    conn_->notifyDownlinkInfo(DownlinkNetworkInfo{9, 0, 0, peers, 2});
    // A negative count, and below it a null array with a count of 5, both reach the observer as a
    // record with 0 peers. The notification itself still comes, with its value 8 or 7.
    conn_->notifyDownlinkInfo(DownlinkNetworkInfo{8, 0, 0, peers, -3});
    conn_->notifyDownlinkInfo(DownlinkNetworkInfo{7, 0, 0, nullptr, 5});
  });
  EXPECT_EQ(a.downlinks, (std::vector<std::string>{"9,2,user-1,", "8,0", "7,0"}));
  // The copy owns its texts.
  DownlinkInfoCopy copy(DownlinkNetworkInfo{1, 0, 0, peers, 1});
  // Overwrites the text that peers[0] was built from, so a copy holding just the pointer could no
  // longer read "user-1".
  id.assign("changed");
  EXPECT_STREQ(copy.record().peers[0].userId, "user-1");
  onMain([&] { conn_->unregisterNetworkObserverInternal(&a); });
}

TEST_F(RtcConnectionObservers, OwnStreamStatePassesOnlyWithItsFlag) {
  ASSERT_NE(env_.lastCall, nullptr);
  // No local uid is set yet, so the connection has to recognise uid 77 as its own through the
  // account: 77 maps to "me", which is also the local account.
  env_.lastCall->accounts[77] = "me";
  env_.lastCall->localAccount = "me";
  std::vector<std::string> seen;
  ReceivePacketHandler handler;
  handler.onStreamState = [&seen](const RemoteStreamStateRecord& r) {
    seen.push_back(std::to_string(r.uid) + (r.flag ? "+" : "-"));
  };
  conn_->subscribeReceivePacketHandler(std::move(handler));
  // The subscription takes effect on the main queue, so it has to be drained before any stream
  // state is sent.
  xpal_vclock_run_until_idle();
  onMain([&] {
    // Own uid without the flag is dropped, own uid with the flag passes, and the foreign uid 78
    // passes even without it, hence "77+" and "78-".
    conn_->onRemoteStreamState({77, false});
    conn_->onRemoteStreamState({77, true});
    conn_->onRemoteStreamState({78, false});
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"77+", "78-"}));
  // Once the call knows the local uid it is cached and compared directly.
  env_.lastCall->localUid = 5;
  onMain([&] {
    EXPECT_TRUE(conn_->isOwnUid(5));
    EXPECT_FALSE(conn_->isOwnUid(6));
  });
}

// A replacement during media: the listeners see the old handler until the
// swap runs on the main queue, and the old one is deleted there.
TEST_F(RtcConnectionObservers, HandlerIsSwappedOnTheMainQueue) {
  std::vector<std::string> seen;
  // This counter exists for its lifetime alone. The lambda below takes over the strong reference,
  // so watchOld expires when the last copy of the old handler's callback is destroyed.
  auto oldAlive = std::make_shared<int>(0);
  std::weak_ptr<int> watchOld = oldAlive;
  ReceivePacketHandler first;
  first.onVideoInfo = [&seen, keep = std::move(oldAlive)](uint32_t, int, int, int, int) {
    seen.push_back("old");
  };
  conn_->subscribeReceivePacketHandler(std::move(first));
  xpal_vclock_run_until_idle();
  onMain([&] {
    ReceivePacketHandler second;
    second.onVideoInfo = [&seen](uint32_t, int, int, int, int) { seen.push_back("new"); };
    // Called on the main queue itself and still deferred: the video sent in the same turn goes to
    // "old", and the old handler stays alive while it may be in use.
    conn_->subscribeReceivePacketHandler(std::move(second));
    conn_->onRemoteVideo(1, 0, 0, 0, 0);
    EXPECT_FALSE(watchOld.expired());
  });
  // onMain drained the queue, so the swap has run and released the old handler.
  EXPECT_TRUE(watchOld.expired());
  onMain([&] { conn_->onRemoteVideo(1, 0, 0, 0, 0); });
  conn_->unsubscribeReceivePacketHandler();
  xpal_vclock_run_until_idle();
  // After the unsubscribe this third video reaches nobody, which is why seen stops at two entries.
  onMain([&] { conn_->onRemoteVideo(1, 0, 0, 0, 0); });
  EXPECT_EQ(seen, (std::vector<std::string>{"old", "new"}));
}

int gConnectionDeleterCalls = 0;
void connectionDeleter(IRtcConnectionObserver*) { ++gConnectionDeleterCalls; }

struct QualityObserver : IRtcConnectionObserver {
  std::vector<int> qualities;
  void onLastmileQuality(int quality) override { qualities.push_back(quality); }
};

TEST_F(RtcConnectionObservers, ConnectionObserversLiveInTheEventProxy) {
  // SetUp resets just the two network counters, so this one is cleared here.
  gConnectionDeleterCalls = 0;
  QualityObserver o;
  EXPECT_EQ(conn_->registerObserver(nullptr, nullptr, 0), -2);
  EXPECT_EQ(conn_->unregisterObserver(nullptr), -2);
  base::XpalAres ares;
  EXPECT_EQ(conn_->registerObserver(&o, &connectionDeleter, ares.id()), 0);
  // The second registration brings no deleter and must not clear the one already stored.
  EXPECT_EQ(conn_->registerObserver(&o, nullptr, 0), 0);
  xpal_vclock_run_until_idle();
  int64_t result = -1;
  EXPECT_EQ(0, xpal_ares_wait(ares.id(), 0, &result));
  // The value delivered here is 0, unlike the network registration above, whose waiter receives 1.
  EXPECT_EQ(result, 0);
  // One entry, with the first deleter.
  EXPECT_EQ(conn_->unregisterObserver(&o), 0);
  EXPECT_EQ(gConnectionDeleterCalls, 1);
  // Removing an observer that is already gone also returns 0, and its deleter does not run a
  // second time.
  EXPECT_EQ(conn_->unregisterObserver(&o), 0);
  EXPECT_EQ(gConnectionDeleterCalls, 1);
}

// The received-packet and audio-frame listeners: the own uid reaches
// nothing; a remote one takes the first-remote-media tick once.
TEST_F(RtcConnectionObservers, OwnMediaNeitherTicksNorReachesTheHandler) {
  // With the local uid known, media is matched against 5 directly.
  env_.lastCall->localUid = 5;
  std::vector<std::string> seen;
  ReceivePacketHandler handler;
  handler.onMediaPacket = [&seen](const MediaPacket& p) {
    seen.push_back("p" + std::to_string(p.uid));
  };
  handler.onAudioFrame = [&seen](SAudioFrame& f) { seen.push_back("f" + std::to_string(f.uid)); };
  conn_->subscribeReceivePacketHandler(std::move(handler));
  xpal_vclock_run_until_idle();
  MediaPacket own;
  own.uid = 5;
  SAudioFrame ownFrame;
  ownFrame.uid = 5;
  onMain([&] {
    conn_->onReceivedPacket(own);
    conn_->onFilterAudioFrame(ownFrame);
  });
  // 0 means that no remote media has been seen yet.
  EXPECT_EQ(conn_->firstRemoteMediaTickForTest(), 0u);
  EXPECT_TRUE(seen.empty());
  xpal_vclock_advance(40);
  MediaPacket remote;
  remote.uid = 6;
  onMain([&] { conn_->onReceivedPacket(remote); });
  EXPECT_EQ(conn_->firstRemoteMediaTickForTest(), 5040u);
  // The clock now stands at 5080. The audio frame reaches the handler but the tick stays 5040,
  // since the earlier packet already took it.
  xpal_vclock_advance(40);
  SAudioFrame remoteFrame;
  remoteFrame.uid = 7;
  onMain([&] { EXPECT_TRUE(conn_->onFilterAudioFrame(remoteFrame)); });
  EXPECT_EQ(conn_->firstRemoteMediaTickForTest(), 5040u);
  EXPECT_EQ(seen, (std::vector<std::string>{"p6", "f7"}));
}

struct RecordingUserObserver : ILocalUserObserver {
  std::vector<std::string> messages;
  std::vector<std::string> volumes;
  void onStreamMessage(const char* userId, int streamId, const char* data, size_t length) override {
    // Builds the text from data and length, so zero bytes inside a message are kept.
    messages.push_back(std::string(userId) + "/" + std::to_string(streamId) + "/" + std::string(data, length));
  }
  // Gives "count:total" and then "userId/uid/volume/vad" for each speaker. The user id must not be
  // null here, so an unknown speaker has to arrive with an empty one.
  void onAudioVolumeIndication(const AudioVolumeInfo* speakers, unsigned int count, int total) override {
    std::string text = std::to_string(count) + ":" + std::to_string(total);
    for (unsigned int i = 0; i < count; ++i) {
      const AudioVolumeInfo& s = speakers[i];
      text += "," + std::string(s.userId) + "/" + std::to_string(s.uid) + "/" + std::to_string(s.volume) + "/" +
              std::to_string(s.vad);
    }
    volumes.push_back(text);
  }
};

TEST_F(RtcConnectionObservers, StreamMessagesReachTheLocalUserOnTheMainQueue) {
  env_.lastCall->accounts[8] = "bob";
  RecordingUserObserver observer;
  conn_->localUserForTest()->registerLocalUserObserver(&observer);
  // The explicit length keeps the zero byte in the middle; built from the literal alone the string
  // would end after "a".
  const std::string payload("a\0b", 3);
  onMain([&] {
    // Null data with a length, and below it data with length 0, are both dropped. The third call
    // alone produces a message, with uid 8 turned into "bob" by the accounts above.
    conn_->didStreamMessageSync(8, 3, nullptr, 3, 1);
    conn_->didStreamMessageSync(8, 3, payload.data(), 0, 1);
    conn_->didStreamMessageSync(8, 3, payload.data(), payload.size(), 99);
    // Queued: not delivered inside the caller's turn.
    EXPECT_TRUE(observer.messages.empty());
  });
  EXPECT_EQ(observer.messages, std::vector<std::string>{"bob/3/" + payload});
  conn_->localUserForTest()->unregisterLocalUserObserver(&observer);
}

// A message still queued when the connection goes is dropped with it.
TEST_F(RtcConnectionObservers, QueuedStreamMessageDoesNotOutliveTheConnection) {
  RecordingUserObserver observer;
  conn_->localUserForTest()->registerLocalUserObserver(&observer);
  base::callOnQueue(xpal_mpq_main(), 0, "race", [this](uint64_t, void*) {
    conn_->didStreamMessageSync(8, 3, "x", 1, 1);
    // Runs in the same turn that queued the message, so the connection is gone before the delivery
    // gets its turn. With conn_ empty there is nothing left to unregister the observer from.
    conn_.reset();
  });
  xpal_vclock_run_until_idle();
  EXPECT_TRUE(observer.messages.empty());
}

TEST_F(RtcConnectionObservers, VolumeIndicationCarriesThePeerBookUserIds) {
  RecordingUserObserver observer;
  LocalUserImpl* user = conn_->localUserForTest();
  user->registerLocalUserObserver(&observer);
  // Uid 11 gets a name in the peer book and 12 does not, so speaker 12 is reported with an empty
  // user id.
  user->peerManager().addPeer(11, "carol");
  const AudioVolumeInfo speakers[2] = {{11, 200, 1, 0.0}, {12, 50, 0, 0.0}};
  onMain([&] {
    conn_->onAudioVolumeIndication(speakers, 2, 180);
    // A null array is reported as 0 speakers whatever the count says, giving "0:0".
    conn_->onAudioVolumeIndication(nullptr, 3, 0);
  });
  EXPECT_EQ(observer.volumes, (std::vector<std::string>{"2:180,carol/11/200/1,/12/50/0", "0:0"}));
  user->unregisterLocalUserObserver(&observer);
}

TEST_F(RtcConnectionObservers, CallQueriesAreAnsweredAndDownlinkReachesObservers) {
  RecordingCallContext* call = env_.lastCall;
  ASSERT_NE(call, nullptr);
  RecordingNetworkObserver a;
  onMain([&] {
    conn_->registerNetworkObserverInternal(&a, nullptr);
    // The 77s are markers that show whether the answer was written.
    uint32_t average = 77;
    uint32_t worst = 77;
    int result = 77;
    // The listeners answer through the references, so the result can be read as soon as emit
    // returns.
    call->forwardTime.emit(average, worst, result);
    EXPECT_EQ(result, xpal_mpq_fwtime(xpal_mpq_main(), &average, &worst));
    CallCpuSample sample{5, 6};
    call->cpuSample.emit(sample);
    // The sample started as 5 and 6, so both zeros were written by the listener.
    EXPECT_EQ(sample.systemUsage, 0u);
    EXPECT_EQ(sample.processUsage, 0u);
    std::string id = "dave";
    PeerDownlinkInfo peers[1] = {{id.c_str(), 1, 2, 3}};
    // id and peers end with this lambda, so a delivery made after this turn would have to work
    // from a copy.
    call->downlink.emit(DownlinkNetworkInfo{4, 0, 0, peers, 1});
  });
  EXPECT_EQ(a.downlinks, std::vector<std::string>{"4,1,dave"});
  onMain([&] { conn_->unregisterNetworkObserverInternal(&a); });
}

}  // namespace
}  // namespace zorva::rtc
