// What a call tells the process's other parts as it joins and leaves: the
// peer book's high-priority users, the usage-metering registration, the
// tracer's reporters, and the edge's user statistics for the media-control
// sink.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "ap/ipstack_selector_impl.h"
#include "base/signal.h"
#include "call_manager_doubles.h"
#include "rtc/call/call_audio_path.h"
#include "rtc/call/call_manager_media.h"
#include "rtc/call/call_metering.h"
#include "rtc/local_user/peer_manager.h"
#include "rtc/signaling/vos_classic_messages.h"
#include "rtc/signaling/vos_media_control_messages.h"

namespace zorva::testing {
namespace {

// Owns the peer book it hands out, so the book lasts as long as the listener and not just for one
// call.
class CmrPeerListener : public rtc::LocalUserReceiveListener {
 public:
  rtc::PeerManager& receivePeers() override { return peers; }
  rtc::PeerManager peers;
};

class CallManagerHighPriority : public CallManagerFixture {
 protected:
  // Sets the table and the handler after start(), which makes the context they belong to, and
  // before the join, so that what a join sends is caught. Calling it again in one test works on a
  // fresh context.
  void startWithPeers() {
    start();
    rtc::ConnectionListenerTable table;
    table.listeners[rtc::LocalUserReceiveListener::kListenerSlot] = listener.asListenerSlot();
    context->setListenerTable(table);
    context->callSignals().syncHighPriorityUserList.connect(
        &receiver, [this](const std::vector<uint32_t>& uids, int option) {
          synced.emplace_back(uids, option);
        });
  }

  CmrPeerListener listener;
  std::vector<std::pair<std::vector<uint32_t>, int>> synced;
  base::SignalReceiver receiver;
};

// Checks when the list is sent and what holds it back. The option decides, not the list: an empty
// list with option 1 goes out, while a list holding 7 with option -1 does not.
TEST_F(CallManagerHighPriority, JoinSuccessHandsThePeerBooksListToTheEdge) {
  struct Case {
    const char* name;
    bool set;
    std::vector<uint32_t> uids;
    int option;
    bool sent;
  };
  const Case cases[] = {
      {"untouchedBook", false, {}, 1, true},  // the option is 1 until set
      {"listAndOption", true, {7, 9}, 2, true},
      {"optionUnset", true, {7}, -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The vector belongs to the fixture and would otherwise carry the previous case's entry into
    // this one.
    synced.clear();
    startWithPeers();
    if (c.set) listener.peers.setHighPriorityUserList(c.uids, c.option);
    rtc::CallManager& m = join();
    EXPECT_TRUE(synced.empty());  // only once an edge server took the join
    m.onVosClientEvent(1, 0);
    m.onJoinChannelSuccess(0);
    if (c.sent) {
      ASSERT_EQ(1u, synced.size());
      EXPECT_EQ(c.uids, synced[0].first);
      EXPECT_EQ(c.option, synced[0].second);
    } else {
      EXPECT_TRUE(synced.empty());
    }
    EXPECT_EQ(0, context->leaveChannel());
    context->setListenerTable({});
  }
}

// Two separate parts: a call without a listener table, which sends no list, and then the book on
// its own, with no call running.
TEST_F(CallManagerHighPriority, NothingGoesWithoutAPeerBookAndTheListOutlivesAReset) {
  start();
  context->callSignals().syncHighPriorityUserList.connect(
      &receiver, [this](const std::vector<uint32_t>& uids, int option) {
        synced.emplace_back(uids, option);
      });
  connect();
  EXPECT_TRUE(synced.empty());
  EXPECT_EQ(0, context->leaveChannel());

  listener.peers.setHighPriorityUserList({5}, 4);
  listener.peers.addPeer(5, "five");
  listener.peers.reset();
  std::vector<uint32_t> uids;
  // Starts at a value other than the expected 4, so the check shows that the query wrote it.
  int option = 0;
  EXPECT_EQ(0, listener.peers.getHighPriorityUserList(uids, option));
  EXPECT_EQ(std::vector<uint32_t>{5}, uids);
  EXPECT_EQ(4, option);
}

// The peer book belongs to the connection and outlives calls; its users are
// those of one call and go when it ends, its settings stay.
TEST_F(CallManagerHighPriority, TheCallsEndEmptiesThePeerBookButKeepsItsSettings) {
  startWithPeers();
  listener.peers.setHighPriorityUserList({8}, 2);
  listener.peers.setDefaultStreamOption(1);
  // The settings are made before the join and the peers added after it, so the leave below has
  // both to deal with and must tell them apart.
  connect();
  listener.peers.addPeer(501, "alice");
  listener.peers.addPeer(502, "bob");
  ASSERT_EQ(2u, listener.peers.peers().size());
  EXPECT_EQ(0, context->leaveChannel());
  EXPECT_TRUE(listener.peers.peers().empty());
  EXPECT_EQ(1, listener.peers.defaultStreamOption());
  std::vector<uint32_t> uids;
  int option = 0;
  listener.peers.getHighPriorityUserList(uids, option);
  EXPECT_EQ(std::vector<uint32_t>{8}, uids);
  EXPECT_EQ(2, option);
  // A refused join begins no call, so nothing ends: the book is left alone.
  listener.peers.addPeer(503, "carol");
  // No call is running after the first leave, so this one returns -18 and peer 503 stays in the
  // book.
  EXPECT_EQ(-18, context->leaveChannel());
  EXPECT_EQ(1u, listener.peers.peers().size());
  context->setListenerTable({});
}

// Counts the records offered and returns a result chosen by the test, so a test can see both that
// a record arrived and that its answer was passed back.
template <typename Record>
class CmrRecordSink : public rtc::RecordSink<Record> {
 public:
  int onRecord(Record&) override {
    ++records;
    return result;
  }
  int records = 0;
  int result = 0;
};

// A peer book that offers its audio-packet and broadcast views.
class CmrViewListener : public CmrPeerListener {
 public:
  // The views point at this object's own sinks, so a copy of the listener would still refer to the
  // original's; use it in place.
  CmrViewListener() {
    views.audioPacket = &audio;
    views.broadcast = &broadcast;
  }
  // Returns the address of the member, not a copy, which lets a test compare pointers to see whose
  // views the context holds.
  const rtc::PeerAudioSinks* peerSinkViews() override { return offer ? &views : nullptr; }
  CmrRecordSink<rtc::audio_packet_t> audio;
  CmrRecordSink<rtc::RelayPacketRecord> broadcast;
  rtc::PeerAudioSinks views;
  bool offer = true;
};

class CallManagerPeerViews : public CallManagerFixture {
 protected:
  // Replaces the whole table. Passing false sets an empty one, which is how the tests take the
  // book away during a call.
  void setTable(bool withBook) {
    rtc::ConnectionListenerTable table;
    if (withBook) {
      table.listeners[rtc::LocalUserReceiveListener::kListenerSlot] = book.asListenerSlot();
    }
    context->setListenerTable(table);
  }
  CmrViewListener book;
};

// The call's audio path takes the peer book's views at priority 1 while the
// book is in the connection's table, and lets go of them when it leaves.
TEST_F(CallManagerPeerViews, TheAudioPathTakesTheBooksViewsWhileTheBookIsThere) {
  start();
  EXPECT_EQ(nullptr, context->getPeerManagerSink());
  // The book is in place before the join, so the audio path must pick its views up when the call
  // is made. The later changes of the table cover a call already running.
  setTable(true);
  ASSERT_EQ(&book.views, context->getPeerManagerSink());
  rtc::CallManager& m = join();
  rtc::CallAudioPath& path = m.media()->audioPath();
  ASSERT_EQ(1u, path.broadcastSinks().size());
  EXPECT_EQ(&book.broadcast, path.broadcastSinks()[0].first);
  EXPECT_EQ(1, path.broadcastSinks()[0].second);
  rtc::audio_packet_t packet;
  packet.payload = "abc";
  // The sink's answer of 1 must come back from onRecvAudioPacket(), which shows that the packet
  // went through the book and was not merely counted.
  book.audio.result = 1;  // the book takes it
  EXPECT_EQ(1, path.onRecvAudioPacket(packet));
  EXPECT_EQ(1, book.audio.records);

  setTable(false);  // the book goes during the call
  EXPECT_EQ(nullptr, context->getPeerManagerSink());
  EXPECT_TRUE(path.broadcastSinks().empty());
  // With the book gone the answer is 0, and the sink's count stays at 1 because the packet no
  // longer reaches it.
  EXPECT_EQ(0, path.onRecvAudioPacket(packet));
  EXPECT_EQ(1, book.audio.records);

  // Cleared before the table is set again, so the book has no views to give at any time while it
  // is back.
  book.offer = false;  // a book without views gives none
  setTable(true);
  EXPECT_EQ(nullptr, context->getPeerManagerSink());
  EXPECT_TRUE(path.broadcastSinks().empty());
  EXPECT_EQ(0, context->leaveChannel());
  context->setListenerTable({});
}

class CallManagerJoinNotices : public CallManagerFixture {
 protected:
  // The flag chooses whether the selector already has a decision: the supplier either fills in 1
  // and 2 and returns true, or returns false and leaves the result untouched. The handlers are
  // connected before the join, so they also catch what the join itself emits.
  void startWithNotices(bool withCurrent) {
    CallManagerFixtureOptions options;
    options.customize = [this, withCurrent](rtc::CallManagerServices& ms) {
      ms.ipstackDecided = &decided;
      if (withCurrent) {
        ms.currentIpstack = [](ap::IpstackResult* out) {
          out->detectedIpStack = 1;
          out->preferredIpStack = 2;
          return true;
        };
      } else {
        ms.currentIpstack = [](ap::IpstackResult*) { return false; };
      }
      ms.callIdSignal = &callIds;
      ms.remoteConfigDue = [this] { notices.push_back("remote-config-due"); };
    };
    start(options);
    context->callSignals().ipStackResult.connect(
        &receiver, [this](int detected, int preferred, bool v6Only, const std::string& prefix) {
          results.push_back(std::to_string(detected) + "/" + std::to_string(preferred) + "/" +
                            (v6Only ? "v6only" : "dual") + "/" + prefix);
        });
    context->callSignals().joinChannel.connect(
        &receiver, [this](const rtc::protocol::CmdJoinChannel&) { notices.push_back("join"); });
    callIds.connect(&receiver, [this](const std::string& id) { notices.push_back("sid:" + id); });
  }

  base::Signal<const ap::IpstackResult*> decided;
  // Hides the base fixture's counter of the same name in this class. The base's start() still uses
  // that counter to make "call-1" and "call-2"; this signal carries the ids announced by the
  // manager.
  base::Signal<std::string> callIds;
  std::vector<std::string> results;
  std::vector<std::string> notices;
  base::SignalReceiver receiver;
};

// The selector's decisions reach the bank from the join to the leave, the
// current one at once when there is one.
TEST_F(CallManagerJoinNotices, IpStackDecisionsAreFollowedForTheCallOnly) {
  for (const bool withCurrent : {true, false}) {
    SCOPED_TRACE(withCurrent ? "current" : "none yet");
    results.clear();
    startWithNotices(withCurrent);
    // Differs from the current decision in each field, so the text in the results tells which of
    // the two was passed on.
    ap::IpstackResult later;
    later.detectedIpStack = 3;
    later.preferredIpStack = 1;
    later.isIpv6Only = true;
    later.nat64prefix = "64:ff9b::";
    decided.emit(&later);  // before the join: not the call's
    EXPECT_TRUE(results.empty());
    join();
    EXPECT_EQ(withCurrent ? std::vector<std::string>{"1/2/dual/"} : std::vector<std::string>{},
              results);
    results.clear();
    decided.emit(&later);
    // A null decision is ignored: the results still hold only the entry from the emit before it.
    decided.emit(nullptr);
    EXPECT_EQ(std::vector<std::string>{"3/1/v6only/64:ff9b::"}, results);
    EXPECT_EQ(0, context->leaveChannel());
    decided.emit(&later);
    // Still 1, as the decision emitted after the leave is no longer followed.
    EXPECT_EQ(1u, results.size());
    // A second call follows again, once.
    join();
    decided.emit(&later);
    // One result is left from the first call. The second join adds the current decision if there
    // is one, and the emit adds one more: 1 + 1 + 1 = 3, or 1 + 1 = 2. A doubled connection would
    // give more.
    EXPECT_EQ(withCurrent ? 3u : 2u, results.size());
    EXPECT_EQ(0, context->leaveChannel());
  }
}

TEST_F(CallManagerJoinNotices, EachJoinAnnouncesItsCallIdAndAsksForRemoteConfiguration) {
  startWithNotices(false);
  join();
  // The order matters as well as the content: the join signal comes first, then the call id, then
  // the request for remote configuration.
  EXPECT_EQ((std::vector<std::string>{"join", "sid:call-1", "remote-config-due"}), notices);
  EXPECT_EQ(0, context->leaveChannel());
  // Cleared so that the second call is compared alone; its new id shows that the announcement is
  // made afresh for each of the two joins.
  notices.clear();
  join();
  EXPECT_EQ((std::vector<std::string>{"join", "sid:call-2", "remote-config-due"}), notices);
  EXPECT_EQ(0, context->leaveChannel());
}

// Records the registrations; outlives the call managers.
class CmrMetering : public rtc::MeteringConnections {
 public:
  // Keeps the item beside the journal entry, so a test can use its callbacks later in the call.
  // The journal here is separate from the base fixture's, which logs the session markers.
  void setConnectionItem(int32_t connectionId, const rtc::MeteringConnectionItem& item) override {
    journal.push_back("set:" + std::to_string(connectionId));
    items.push_back(item);
  }
  void removeConnection(int32_t connectionId) override {
    journal.push_back("remove:" + std::to_string(connectionId));
  }
  std::vector<std::string> journal;
  std::vector<rtc::MeteringConnectionItem> items;
};

class CallManagerMetering : public CallManagerFixture {
 protected:
  void startWithMetering() {
    CallManagerFixtureOptions options;
    options.customize = [this](rtc::CallManagerServices& ms) { ms.metering = &metering; };
    start(options);
  }
  CmrMetering metering;
};

TEST_F(CallManagerMetering, JoinSuccessRegistersTheCallAndTheLeaveRemovesIt) {
  startWithMetering();
  rtc::CallManager& m = join("42");
  context->setCid(9001);
  context->setVendorId(77);
  m.onVosClientEvent(1, 0);
  // The link being up is not enough; the registration waits for the join success.
  EXPECT_TRUE(metering.journal.empty());
  m.onJoinChannelSuccess(0);
  ASSERT_EQ(std::vector<std::string>{"set:7"}, metering.journal);
  const rtc::MeteringConnectionItem& item = metering.items[0];
  EXPECT_EQ(7, item.connectionId);
  EXPECT_EQ(77u, item.vid);
  EXPECT_EQ(9001u, item.cid);
  EXPECT_EQ(42u, item.uid);
  EXPECT_EQ("", item.userAccount);  // not a text-account call
  EXPECT_EQ("call-1", item.sid);
  // Checked with a fatal assertion because calling an empty std::function throws.
  ASSERT_TRUE(item.connectionState && item.isMuted && item.send);
  EXPECT_EQ(3, item.connectionState());
  EXPECT_TRUE(item.isMuted());  // an audience member sends no audio
  rtc::VosAudienceLatencyReport packet;
  // The item's sender leads back to the call's controller, where the packet is logged as a relay
  // packet. The comparison covers the whole log, so it also shows that no other relay packet went
  // out before.
  item.send(packet);
  EXPECT_EQ(std::vector<uint16_t>{packet.uri()}, controllerLog.relayUris);
  m.onVosClientEvent(1, 106);
  // The item asks the call for its state each time: the same function gave 3 before the event and
  // gives 4 now, so it is no snapshot from the registration.
  EXPECT_EQ(4, item.connectionState());

  EXPECT_EQ(0, context->leaveChannel());
  EXPECT_EQ((std::vector<std::string>{"set:7", "remove:7"}), metering.journal);
}

// Here "joined" means that the join success arrived. Each case calls join(), but a call that did
// not get that far was not registered and must not be removed either.
TEST_F(CallManagerMetering, OnlyARegisteredCallIsRemovedAndOnlyOnce) {
  struct Case {
    const char* name;
    bool joined;
    bool leave;  // else the context goes during the call
    std::vector<std::string> journal;
  };
  const Case cases[] = {
      {"neverJoinedLeaves", false, true, {}},
      {"neverJoinedDestroyed", false, false, {}},
      {"joinedDestroyed", true, false, {"set:7", "remove:7"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The metering double outlives the contexts made in this loop, so its journal has to be
    // emptied between cases.
    metering.journal.clear();
    startWithMetering();
    rtc::CallManager& m = join();
    if (c.joined) {
      m.onVosClientEvent(1, 0);
      m.onJoinChannelSuccess(0);
    }
    if (c.leave) {
      EXPECT_EQ(0, context->leaveChannel());
    } else {
      // Destroying the context ends the running call, which must remove the registration just as a
      // leave does.
      context.reset();
    }
    EXPECT_EQ(c.journal, metering.journal);
  }
}

class CallManagerReporters : public CallManagerFixture {};

// The tracer's reporters send what they hold after the statistics are
// finished and before the call quits.
TEST_F(CallManagerReporters, TheLeaveFlushesThemBeforeTheCallQuits) {
  std::vector<std::string> order;
  CallManagerFixtureOptions options;
  options.customize = [&order](rtc::CallManagerServices& ms) {
    ms.flushReporters = [&order] { order.push_back("flush"); };
  };
  start(options);
  // Declared after the vector its handlers write to, so it is destroyed first and the handlers are
  // disconnected while the vector still exists.
  base::SignalReceiver receiver;
  context->callSignals().callQuit.connect(&receiver, [&order] { order.push_back("quit"); });
  context->callSignals().connectionStateChanged.connect(
      &receiver, [&order](const rtc::ConnectionStateChangeData& d) {
        // Only state 1 is noted, since connect() passes through other states that would clutter
        // the order.
        if (d.state == 1) order.push_back("disconnected");
      });
  connect();
  // Nothing may be flushed while the call runs; entries made before the leave would also spoil the
  // order checked below.
  EXPECT_TRUE(order.empty());
  EXPECT_EQ(0, context->leaveChannel());
  EXPECT_EQ((std::vector<std::string>{"flush", "quit", "disconnected"}), order);
}

// Keeps one word of each list as a mark, enough to tell which lists arrived, and returns an answer
// set by the test.
class CmrControlSink : public rtc::MediaControlSink {
 public:
  int onMediaControl(const rtc::MediaControlRecord&) override { return 0; }
  int onUserStatsList(const rtc::protocol::VosUserStatsList& list) override {
    words.push_back(list.word2);
    return result;
  }
  std::vector<uint32_t> words;
  int result = 0;
};

class CallManagerUserStats : public CallManagerFixture {};

TEST_F(CallManagerUserStats, TheEdgesUserStatisticsReachTheMediaControlSink) {
  start();
  rtc::CallManager& m = join();
  rtc::protocol::VosUserStatsList list;
  list.word2 = 11;
  // Without a sink the list is dropped and the answer is 0. Its mark, 11, must not turn up later,
  // so the list is not held back for a sink set afterwards.
  EXPECT_EQ(0, m.onUserStatsList(list));  // no sink
  CmrControlSink sink;
  context->setMediaControlSink(&sink);
  sink.result = 6;
  list.word2 = 12;
  // The sink's own answer of 6 is passed back unchanged, which tells this case apart from the 0
  // given without a sink.
  EXPECT_EQ(6, m.onUserStatsList(list));
  EXPECT_EQ(std::vector<uint32_t>{12}, sink.words);
  EXPECT_EQ(0, context->leaveChannel());
}

}  // namespace
}  // namespace zorva::testing
