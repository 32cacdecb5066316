/*
 * Drives one control channel between fake client, call, session and stream objects. Bytes
 * delivered on incoming_ are cut into frames and dispatched, and the effects are read from call_
 * and client_; what the channel sends is read from out(), the newest stream opened on session_.
 * make() builds and binds the channel from a few options and has to run before any traffic; tests
 * that loop over cases drop the old channel before calling it again. Time comes from a virtual
 * clock that moves only when a test advances it, so ticks and timestamps can be compared exactly.
 */
#include "rtc/signaling/vos_control_channel.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "base/leave_resender.h"
#include "base/signal.h"
#include "base/xpal_wrappers.h"
#include "fakes/service_log_capture.h"
#include "fakes/vos_control_doubles.h"
#include "rtc/call/subscription_manager.h"
#include "rtc/signaling/rexfer_stats.h"
#include "rtc/signaling/vos_cipher.h"
#include "rtc/signaling/vos_media_control_messages.h"
#include "rtc/signaling/vos_media_messages.h"
#include "rtc/signaling/vos_session_messages.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace zorva::rtc::control_tests {
namespace {

using namespace protocol;  // NOLINT: the messages of the control link
using testing::ControlCallDouble;
using testing::ControlClientDouble;
using testing::ControlSessionDouble;
using testing::ControlStreamDouble;
using testing::frameOf;

// The lambda holds fn by reference, so this relies on the call finishing before it returns. SetUp
// depends on that too, as stats_ is used right afterwards.
void runOnMain(const std::function<void()>& fn) {
  base::callOnQueue(xpal_mpq_main(), 0, "test", [&](uint64_t, void*) { fn(); });
}

// The defaults describe the common case: a logged-in client with the old-style sync and nobody
// else holding the relay uris.
struct ChannelOptions {
  bool legacySync = true;
  bool loggedIn = true;
  int32_t fallbackMethod = -1;  // -1: not configured
  // The client's table already holds the relayed uris, as the multipath
  // client's media transport registers them before the channel exists.
  bool relayUrisTaken = false;
};

// One channel over the doubles, bound to a session, with an incoming
// control stream the server writes to.
class VosControlChannel : public ::testing::Test {
 protected:
  void SetUp() override {
    // Tick 50000 and wall time 1700000000000 come back in the expected receive ticks and request
    // timestamps. The clock is switched on before the main queue is taken.
    xpal_vclock_enable(50000, 1700000000000);
    ASSERT_GT(xpal_main_get(), 0);
    runOnMain([&] { stats_ = std::make_unique<RexferStats>(2); });
  }
  void TearDown() override {
    // The channel goes first because it holds a reference to *stats_. Work still queued is then
    // run before the main queue is released, and the clock stays on until the end.
    channel_.reset();
    runOnMain([&] { stats_.reset(); });
    xpal_vclock_run_until_idle();
    xpal_main_put();
    xpal_vclock_disable();
  }
  // Settings go onto the doubles before the channel is constructed. A loop must reset channel_
  // first: the assignment below builds the new channel before it destroys the old one, so two
  // would otherwise share the same doubles for a moment.
  void make(ChannelOptions options = {}) {
    call_.bools["rtc.vos_nyt_use_old_sync"] = options.legacySync;
    if (options.fallbackMethod >= 0) {
      call_.config["rtc.remote_fallback_status_report_method"] = options.fallbackMethod;
    }
    client_.loggedIn = options.loggedIn;
    // Handlers registered for an earlier channel must not stay in the table when a test builds a
    // second one.
    client_.resetTable();
    if (options.relayUrisTaken) {
      // Stands for another owner of the relay uris; it only counts, so a test can prove that
      // nothing reached it.
      auto other = [this](::commons::packet&, void*, bool) { ++otherOwner_; };
      client_.uriTable().registerMessage<VosUnicastPacket>(VosUnicastPacket::kUri, other);
      client_.uriTable().registerMessage<base::VosBroadcastPacket>(base::VosBroadcastPacket::kUri,
                                                                   other);
    }
    // The rtc:: prefix is needed, since the bare name means this fixture here.
    channel_ = std::make_unique<rtc::VosControlChannel>(client_, *stats_, [this] { ++activity_; }, call_);
    channel_->setSession(&session_);
    // Hooks incoming_ up to the new channel; receive() has no reader to write to until this has
    // succeeded.
    ASSERT_TRUE(channel_->onIncomingStream(incoming_, rtc::VosControlChannel::kControlStreamType));
  }
  // Null until the first send, because the channel opens its stream only when it has something to
  // write.
  ControlStreamDouble* out() { return session_.last(); }
  void receive(const ::commons::packet& m) { incoming_.deliver(frameOf(m)); }

  // The doubles are declared before channel_. Members are destroyed in reverse order, so the
  // objects it refers to outlive it even if TearDown did not run.
  ControlCallDouble call_;
  ControlClientDouble client_;
  ControlSessionDouble session_;
  ControlStreamDouble incoming_{9};
  std::unique_ptr<RexferStats> stats_;
  std::unique_ptr<rtc::VosControlChannel> channel_;
  // Counts calls of the activity callback given to the channel.
  int activity_ = 0;
  int otherOwner_ = 0;
};


// ---- framing and dispatch ---------------------------------------------------------------------

TEST_F(VosControlChannel, FramesSplitAnywhereAreReassembledAndDispatched) {
  make();
  int pongs = 0;
  call_.bank.onVosLinkStats.connect(nullptr, [&](uint32_t, const LinkStatsRecord&) { ++pongs; });
  VosPong1 pong;
  pong.userValues = {{5, 9}};
  VosKeyFrameReq req;
  // 1000 is the local user; a request addressed to anyone else is dropped, as a later test shows.
  req.toUid = 1000;
  req.fromUid = 3;
  // A different message sits between two equal ones, so a wrong cut at either boundary would lose
  // a count.
  const std::string bytes = frameOf(pong) + frameOf(req) + frameOf(pong);
  // Byte by byte: a header announcing more than is buffered consumes
  // nothing until the rest arrives.
  for (char c : bytes) incoming_.deliver(std::string(1, c));
  EXPECT_EQ(2, pongs);
  ASSERT_EQ(1u, call_.keyFrames.size());
  EXPECT_EQ(3u, call_.keyFrames[0].first);
  EXPECT_EQ(9, call_.peerValues[5]);
  // One slice holding them all.
  incoming_.deliver(bytes);
  // Two pongs from the single bytes plus two from the whole slice.
  EXPECT_EQ(4, pongs);
}

TEST_F(VosControlChannel, ShortFramesAreDroppedWithTheirLineAndLengthSevenIsDispatched) {
  // Created before make() so that it sees each line logged from then on.
  testing::ServiceLogCapture log;
  make();
  // Length 6: prefix, service 1, uri 100 with no body: dropped.
  incoming_.deliver(std::string("\x06\x00\x01\x00\x64\x00", 6));
  // The little-endian length counts its own two bytes: 06 00 is 6, 01 00 the service and 64 00 the
  // uri 100, which uses up all six.
  EXPECT_EQ(1, log.count("[vos-ctrl] recv invalid frame len=6, will drop this frame"));
  // Length 7: an instant-mode answer with one stray byte is dispatched, and
  // fails to parse, so nothing else happens; the stream goes on.
  incoming_.deliver(std::string("\x07\x00\x01\x00\xb5\x00\x01", 7));
  // Still one line: with 7 bytes the frame passes the length check, and its uri b5 00 is 181. The
  // time sync that follows proves the reader kept its place.
  EXPECT_EQ(1, log.count("recv invalid frame"));
  VosTimeSyncRes res;
  receive(res);
  EXPECT_EQ(1, client_.timeSyncResponses);
}

TEST_F(VosControlChannel, AFrameShorterThanItsPrefixBreaksOnlyItsStream) {
  // Lengths 0 and 1 cannot cover a two-byte prefix. In the third, 0x8002 has its top bit set,
  // which marks the long form; its value is 2, less than the longer prefix itself.
  for (const std::string& bad :
       {std::string("\x00\x00\x00", 3), std::string("\x01\x00\x00", 3),
        std::string("\x02\x80\x00\x00", 4)}) {
    channel_.reset();
    make();
    incoming_.deliver(bad);
    // The broken stream's buffer is discarded at once; there is no way to find the next frame
    // boundary after a bad length.
    EXPECT_EQ(0u, channel_->streamBufferCount());
    // Later bytes of that stream are ignored, even a whole valid frame.
    VosTimeSyncRes res;
    receive(res);
    EXPECT_EQ(0, client_.timeSyncResponses);
    // Another control stream still works.
    ControlStreamDouble other(10);
    ASSERT_TRUE(channel_->onIncomingStream(other, 5));
    other.deliver(frameOf(res));
    EXPECT_EQ(1, client_.timeSyncResponses);
    // The next pass expects 0 before it delivers to its second stream.
    client_.timeSyncResponses = 0;
  }
}

TEST_F(VosControlChannel, OnlyControlStreamsAreTaken) {
  make();
  ControlStreamDouble media(3);
  EXPECT_FALSE(channel_->onIncomingStream(media, 1));
  // A refused stream must be left without a reader, so that whoever does handle it can install
  // one.
  EXPECT_FALSE(media.reader);
}

TEST_F(VosControlChannel, TrafficBeforeTheLoginResponseCompletesTheJoin) {
  struct Case {
    std::function<std::string()> frame;
    int joins;
  };
  // Neither the login response, a pong nor the unknown uri 0xffff counts as proof of a login. Time
  // sync and instant mode answers do.
  const Case cases[] = {
      {[] { return frameOf(VosLoginRes()); }, 0},
      {[] { return frameOf(VosPong1()); }, 0},
      {[] { return std::string("\x07\x00\x01\x00\xff\xff\x00", 7); }, 0},
      {[] { return frameOf(VosTimeSyncRes()); }, 1},
      {[] { return frameOf(VosInstantModeRes()); }, 1},
  };
  for (const auto& c : cases) {
    channel_.reset();
    // The double outlives each channel, so its count is cleared before every case.
    client_.implicitJoins = 0;
    make({.loggedIn = false});
    incoming_.deliver(c.frame());
    EXPECT_EQ(c.joins, client_.implicitJoins);
  }
  // Only one of the five cases holds a time sync, and it must be handled as well as trigger the
  // join.
  EXPECT_EQ(1, client_.timeSyncResponses);  // dispatched after the join
}

TEST_F(VosControlChannel, ActivityIsNotedAtMostOncePerSecond) {
  make();
  receive(VosTimeSyncRes());
  EXPECT_EQ(1, activity_);
  EXPECT_EQ(50000u, client_.receiveTick);
  // 51000 - 50000 is exactly 1000, which is not enough; the gap has to be greater. One more
  // millisecond gives 1001 and the second note.
  xpal_vclock_advance(1000);
  receive(VosTimeSyncRes());
  EXPECT_EQ(1, activity_);
  xpal_vclock_advance(1);
  receive(VosTimeSyncRes());
  EXPECT_EQ(2, activity_);
  EXPECT_EQ(51001u, client_.receiveTick);
}

TEST_F(VosControlChannel, AHandlerThatResetsTheChannelStopsTheRestOfTheSlice) {
  make();
  int pongs = 0;
  call_.bank.onVosLinkStats.connect(nullptr, [&](uint32_t, const LinkStatsRecord&) {
    ++pongs;
    // Clears the stream buffers while the reader is still working through this slice, so the
    // reader must check after each dispatch whether it may go on.
    channel_->setSession(nullptr);
  });
  incoming_.deliver(frameOf(VosPong1()) + frameOf(VosPong1()));
  // The second pong was already in the same slice, yet it must not be handled.
  EXPECT_EQ(1, pongs);
  EXPECT_EQ(0u, channel_->streamBufferCount());
}

// Destroys the channel from inside its own dispatch. After the handler returns, the reader may
// touch neither the channel nor the frames that remain.
TEST_F(VosControlChannel, AHandlerThatEndsTheChannelIsSafe) {
  make();
  call_.bank.onVosLinkStats.connect(nullptr,
                                    [&](uint32_t, const LinkStatsRecord&) { channel_.reset(); });
  incoming_.deliver(frameOf(VosPong1()) + frameOf(VosPong1()));
  EXPECT_EQ(nullptr, channel_);
}

// ---- sending ------------------------------------------------------------------------------------

TEST_F(VosControlChannel, SendsNeedASessionAStreamAndALogin) {
  make();
  // The control stream opens on the first send, with the meter and meta.
  EXPECT_EQ(0, channel_->sendUsersStreamInfoReq());
  ASSERT_EQ(1u, session_.opened.size());
  EXPECT_EQ(5, session_.opened[0].first);
  EXPECT_EQ("meta", session_.opened[0].second);
  EXPECT_EQ(&stats_->controlMeter(), out()->meter());
  EXPECT_EQ((std::vector<int>{0, 4, 0}), out()->options);
  // 133 is the users stream info request, the only message written so far.
  EXPECT_EQ((std::vector<uint16_t>{133}), out()->uris());
  // Closed by the transport: reopened on the next send.
  EXPECT_TRUE(channel_->onOutgoingStreamClosed(out()));
  EXPECT_FALSE(channel_->onOutgoingStreamClosed(out()));
  // Not while the client says the control stream was closed for good.
  client_.streamClosed = true;
  // 4 is the answer whenever no stream can be had: closed for good, refused by the session, or no
  // session at all.
  EXPECT_EQ(4, channel_->sendUsersStreamInfoReq());
  EXPECT_EQ(1u, session_.opened.size());
  client_.streamClosed = false;
  session_.refuseStreams = true;
  EXPECT_EQ(4, channel_->sendUsersStreamInfoReq());
  session_.refuseStreams = false;
  EXPECT_EQ(0, channel_->sendUsersStreamInfoReq());
  // The double records refused attempts too: the first open, the refusal and the reopening make 3.
  EXPECT_EQ(3u, session_.opened.size());
  // A transport code comes back in 8 bits.
  out()->writeResult = 0x105;
  EXPECT_EQ(5, channel_->sendUsersStreamInfoReq());
  // Without a session.
  channel_->setSession(nullptr);
  EXPECT_EQ(4, channel_->sendUsersStreamInfoReq());
  // Not logged in: nothing is built.
  channel_->setSession(&session_);
  client_.loggedIn = false;
  // Taken after the session is bound again, so that any stream opened by the four refused sends
  // would show.
  const size_t opened = session_.opened.size();
  // The login is checked before a stream is opened, hence -3 and not a stream error.
  EXPECT_EQ(-3, channel_->sendUsersStreamInfoReq());
  EXPECT_EQ(-3, channel_->sendPing1(1));
  EXPECT_EQ(-3, channel_->sendClientRoleReq());
  EXPECT_EQ(-3, channel_->sendPeerMessage({}));
  EXPECT_EQ(opened, session_.opened.size());
}

TEST_F(VosControlChannel, AFrameBeyondTheSliceLimitIsRefusedWhole) {
  make();
  VosSync big;
  big.payload.assign(rtc::VosControlChannel::kMaxSliceBytes, 'x');
  // Starts at a nonzero value to show that a refused send sets the count to 0.
  uint64_t sent = 1;
  EXPECT_EQ(4, channel_->sendPacket(big, &sent));
  EXPECT_EQ(0u, sent);
  // The stream itself has been opened by now; only the write is held back, and no part of the
  // frame goes out.
  EXPECT_TRUE(out()->slices.empty());
  // A frame of exactly the limit (22 bytes of prefix, header, fields and
  // string length) goes out whole.
  big.payload.resize(rtc::VosControlChannel::kMaxSliceBytes - 22);
  EXPECT_EQ(0, channel_->sendPacket(big, &sent));
  ASSERT_EQ(1u, out()->slices.size());
  EXPECT_EQ(rtc::VosControlChannel::kMaxSliceBytes, sent);
  EXPECT_EQ(sent, out()->slices[0].size());
  VosSync back;
  ASSERT_TRUE(out()->frame(0, back));
  EXPECT_EQ(big.payload, back.payload);
}

TEST_F(VosControlChannel, PingCarriesTheSentCountsAndItsSequenceWraps) {
  make();
  // With this set, the first ping is preceded by the two time-sync requests checked below.
  call_.synced = true;
  runOnMain([&] {
    // Three audio packets and one video packet; they come back as option 28 = 3 and option 29 = 1
    // in the ping.
    for (int i = 0; i < 3; ++i) stats_->audioMeter().onPacketSent(10, false, false);
    stats_->videoMeter().onPacketSent(10, false, false);
  });
  EXPECT_EQ(0, channel_->sendPing1(777));
  EXPECT_EQ(777u, client_.pingTick);
  // Two time-sync requests, then the ping.
  ASSERT_EQ((std::vector<uint16_t>{159, 159, 146}), out()->uris());
  VosPing1 ping;
  ASSERT_TRUE(out()->frame(2, ping));
  EXPECT_EQ(77u, ping.cid);
  EXPECT_EQ(1000u, ping.uid);
  EXPECT_EQ(0u, ping.seq);
  EXPECT_EQ(777u, ping.ts);
  EXPECT_EQ((std::map<uint8_t, uint32_t>{{28, 3}}), ping.optionsA);
  EXPECT_EQ((std::map<uint8_t, uint32_t>{{29, 1}}), ping.optionsB);
  // The ping also carries the version of the stream status.
  EXPECT_EQ(channel_->streamStatus().version(), ping.sync);
  call_.synced = false;
  // The first ping used sequence 0 and this loop sends 1 to 65535. The counter has 16 bits, so the
  // next value is 0 again while the last frame still shows 65535.
  for (int i = 1; i < 65536; ++i) channel_->sendPing1(1);
  EXPECT_EQ(0u, channel_->pingSeq());
  ASSERT_TRUE(out()->frame(out()->slices.size() - 1, ping));
  EXPECT_EQ(65535u, ping.seq);
}

// ---- pong ---------------------------------------------------------------------------------------

TEST_F(VosControlChannel, PongFillsTheLinkStatisticsAndLogsALossTypeChangeOnce) {
  testing::ServiceLogCapture log;
  make();
  // Reported in whole milliseconds: 123456 us becomes 123.
  session_.rttUs = 123456;
  // An uplink loss of 0.125 is 12.5 percent, cut to 12. The downlink flag is false, so that side
  // reports 0.
  session_.loss = {true, 0.125, false, 0, 3};
  std::vector<LinkStatsRecord> records;
  call_.bank.onVosLinkStats.connect(nullptr, [&](uint32_t channel, const LinkStatsRecord& r) {
    EXPECT_EQ(2u, channel);
    records.push_back(r);
  });
  VosPong1 pong;
  // 100 against 90 gives a loss of 10, which with these numbers is both the count and the
  // percentage.
  pong.optionsA = {{28, 100}, {30, 90}};
  pong.userValues = {{4, 1}, {6, 2}};
  receive(pong);
  ASSERT_EQ(1u, records.size());
  EXPECT_EQ(123u, records[0].rtt);
  EXPECT_EQ(12, records[0].uplinkLoss);
  EXPECT_EQ(0, records[0].downlinkLoss);
  EXPECT_EQ(3, records[0].lossType);
  EXPECT_EQ(100, records[0].audioUp.sent);
  EXPECT_EQ(10, records[0].audioUp.loss);
  EXPECT_EQ((std::vector<uint32_t>{123}), call_.rtts);
  EXPECT_EQ(1, call_.minRttRefreshes);
  EXPECT_EQ(2, call_.peerValues[6]);
  EXPECT_EQ(1, log.count("loss type changed, lastLossType 1, currentLossType 3"));
  // The loss type is 3 again, so no second line: a change is logged, not each value. The type
  // before the first pong was 1.
  receive(pong);
  EXPECT_EQ(1, log.count("loss type changed"));
  EXPECT_EQ(3, channel_->lastLossType());
}

// ---- session binding -------------------------------------------------------------------------

TEST_F(VosControlChannel, BindingWiresThePublishSenderAndTheOldStyleSyncAfterTheJoin) {
  make();
  EXPECT_EQ(1000u, call_.publishStatus.localUid());
  ASSERT_TRUE(call_.publishStatus.hasSender());
  EXPECT_EQ(&channel_->streamStatus(), call_.registered);
  EXPECT_TRUE(channel_->usesLegacySync());
  // The old-style sync sends after the join only.
  SubscriptionState state;
  state.subscribeAllAudio = true;
  channel_->streamStatus().update(state);
  // No stream either: the update is only remembered, and binding a session opens nothing.
  EXPECT_EQ(nullptr, out());
  // The join releases the update held back so far, as uri 128.
  channel_->onJoined();
  ASSERT_NE(nullptr, out());
  EXPECT_EQ((std::vector<uint16_t>{128}), out()->uris());
  // Reset detaches it again.
  channel_->reset();
  channel_->setSession(&session_);
  // The channel is bound again but has not joined again, so this update must not add a slice or a
  // stream.
  channel_->streamStatus().update(state);
  EXPECT_EQ(1u, session_.streams.size());
  EXPECT_EQ(1u, session_.streams[0]->slices.size());
  channel_.reset();
  // The call outlives the channel, so the channel has to unhook its sender and its status on
  // destruction; otherwise the call would keep pointers into a dead object.
  EXPECT_FALSE(call_.publishStatus.hasSender());
  EXPECT_EQ(nullptr, call_.registered);
}

// ---- roles, tokens, fallback and notifications ---------------------------------------------

class VosControlRequests : public VosControlChannel {
 protected:
  void SetUp() override {
    // The base sets up the clock, the main queue and stats_ first; the role is then in place
    // before a test calls make().
    VosControlChannel::SetUp();
    call_.ints["rtc.client_role"] = 1;
  }
  // Uses the channel's current sequence, so it must be called after the request it answers. An
  // answer with another sequence is ignored.
  VosClientRoleRes answer(uint32_t code, uint16_t role = 1) {
    VosClientRoleRes res;
    res.seq = channel_->roleSeq();
    res.role = role;
    res.code = code;
    return res;
  }
  // Counts slices on the newest stream only, so the count starts again when a new channel opens
  // its own.
  size_t sent() { return out() ? out()->slices.size() : 0; }
};

TEST_F(VosControlRequests, PlainRoleRequestsAreSentOnceUntilAnAnswerClearsTheRole) {
  make();
  EXPECT_EQ(0, channel_->sendClientRoleReq());
  // Answers 0 like the first call but writes nothing, because the same role is still waiting for
  // its answer.
  EXPECT_EQ(0, channel_->sendClientRoleReq());
  ASSERT_EQ((std::vector<uint16_t>{123}), out()->uris());
  VosClientRoleReq req;
  ASSERT_TRUE(out()->frame(0, req));
  EXPECT_EQ(1u, req.seq);
  EXPECT_EQ(1u, req.role);
  EXPECT_EQ("call-token", req.token);
  EXPECT_EQ(1700000000000u, req.ts);
  // Success clears the remembered role, which is why the identical request below is sent once
  // more.
  receive(answer(0));
  EXPECT_EQ(0u, channel_->lastRole());
  EXPECT_EQ((std::vector<int32_t>{1}), call_.grantedRoles);
  EXPECT_EQ(0, channel_->sendClientRoleReq());
  EXPECT_EQ(2u, sent());
}

TEST_F(VosControlRequests, SecureRequestsCompareTheTokenToo) {
  make();
  channel_->sendSecureClientRoleReq("s1");
  channel_->sendSecureClientRoleReq("s1");
  // A new token makes the request count as different. The suppressed repeat used up no sequence
  // number, so this one is 2.
  channel_->sendSecureClientRoleReq("s2");
  ASSERT_EQ((std::vector<uint16_t>{161, 161}), out()->uris());
  VosSecureClientRoleReq req;
  ASSERT_TRUE(out()->frame(1, req));
  EXPECT_EQ("s2", req.secureToken);
  EXPECT_EQ(2u, req.seq);
}

TEST_F(VosControlRequests, CodeNineAsksAgainWithANewSequence) {
  for (bool secure : {false, true}) {
    channel_.reset();
    // Chooses which form the retry takes; it must be the form of the first request.
    call_.bools["rtc.enable_secure_token_validation"] = secure;
    make();
    if (secure) {
      channel_->sendSecureClientRoleReq("tok");
    } else {
      channel_->sendClientRoleReq();
    }
    receive(answer(9));
    ASSERT_EQ(2u, sent());
    EXPECT_EQ(secure ? 161 : 123, out()->uris()[1]);
    EXPECT_EQ(2u, channel_->roleSeq());
    if (secure) {
      VosSecureClientRoleReq req;
      ASSERT_TRUE(out()->frame(1, req));
      // The retry has to repeat the token given by the caller, so the channel keeps it until the
      // answer arrives.
      EXPECT_EQ("tok", req.secureToken);
      EXPECT_EQ(2u, req.seq);
    }
  }
}

TEST_F(VosControlRequests, ARefusalRestoresTheRoleAndTellsTheApplication) {
  struct Case {
    uint32_t code;
    uint16_t role;
    int reason;
  };
  // Code 24 gives reason 1 and code 5 gives reason 2. The third case has success code 0 but grants
  // role 7 where 2 was asked for, and counts as a refusal with reason 2.
  for (const Case& c : {Case{24, 2, 1}, Case{5, 2, 2}, Case{0, 7, 2}}) {
    channel_.reset();
    call_.clearRecords();
    // Set again in each pass, because the refusal writes the call's role 1 back into this
    // parameter.
    call_.ints["rtc.client_role"] = 2;
    // With the audio cache on, an instant mode request (180) goes out ahead of the role request
    // (123).
    call_.bools["rtc.enable_audio_cache"] = true;
    call_.role = 1;
    make();
    channel_->sendClientRoleReq();
    ASSERT_EQ((std::vector<uint16_t>{180, 123}), out()->uris());
    receive(answer(c.code, c.role));
    // Instant mode again, reason by code, error 119, role written back.
    EXPECT_EQ((std::vector<uint16_t>{180, 123, 180}), out()->uris());
    VosInstantModeReq mode;
    ASSERT_TRUE(out()->frame(2, mode));
    EXPECT_EQ(2u, mode.seq);
    EXPECT_EQ(1u, mode.mode);
    ASSERT_EQ(1u, call_.roleFailures.size());
    EXPECT_EQ(c.reason, call_.roleFailures[0].first);
    EXPECT_EQ(1, call_.roleFailures[0].second);
    EXPECT_EQ((std::vector<int>{119}), call_.errors);
    EXPECT_EQ(1, call_.ints["rtc.client_role"]);
    EXPECT_TRUE(call_.grantedRoles.empty());
  }
}

TEST_F(VosControlRequests, AStaleRoleAnswerIsIgnored) {
  make();
  channel_->sendClientRoleReq();
  VosClientRoleRes res = answer(0);
  // The request had sequence 1. Accepting 5 would let an answer to some other request settle this
  // one.
  res.seq = 5;
  receive(res);
  // The role is still remembered, so the request goes on waiting for its own answer.
  EXPECT_EQ(1u, channel_->lastRole());
  EXPECT_TRUE(call_.grantedRoles.empty());
  EXPECT_TRUE(call_.errors.empty());
}

TEST_F(VosControlRequests, RenewTokenAnswersMatchTheRenewedTokenAndMaskOthers) {
  testing::ServiceLogCapture log;
  make();
  std::vector<int> results;
  call_.bank.renewTokenResult.connect(nullptr, [&](int code) { results.push_back(code); });
  channel_->renewToken("new-secret-token");
  ASSERT_EQ((std::vector<uint16_t>{137}), out()->uris());
  VosRenewTokenRes res;
  res.code = 0;
  res.token = "other-secret-token";
  receive(res);
  // An answer for another token must not be reported as the result of this renewal.
  EXPECT_TRUE(results.empty());
  EXPECT_EQ(1, log.count("response token is not the renew one"));
  // The token of a mismatched answer may appear in the log only in masked form.
  EXPECT_EQ(0, log.count("other-secret-token"));
  res.token = "new-secret-token";
  res.code = 3;
  receive(res);
  // Once the token matches, the code is handed on as it is, including a failure such as 3.
  EXPECT_EQ((std::vector<int>{3}), results);
}

TEST_F(VosControlRequests, RefreshTicketCarriesTheScrambledToken) {
  make();
  EXPECT_EQ(0, channel_->sendRefreshTicketReq("ticket"));
  VosRefreshTicketReq req;
  ASSERT_TRUE(out()->frame(0, req));
  EXPECT_EQ("ticket", req.ticket);
  std::vector<uint8_t> expected;
  // The expected bytes are produced with the same cipher, which relies on equal input giving equal
  // output.
  VosCipher::encrypt(std::string("call-token"), expected);
  EXPECT_EQ(expected, req.cipheredToken);
}

TEST_F(VosControlRequests, OptionSyncRequestsFromTheCallSignals) {
  make();
  call_.bank.syncHighPriorityUserList.emit(std::vector<uint32_t>{5, 6}, 2);
  call_.bank.setRemoteSubscribeFallbackOption.emit(3);
  ASSERT_EQ((std::vector<uint16_t>{76, 76}), out()->uris());
  VosOptionSyncReq req;
  ASSERT_TRUE(out()->frame(0, req));
  // Plain numbers travel as decimal text, while the user list under key 1 is a packed binary
  // string.
  EXPECT_EQ("2", req.options[2]);
  std::vector<uint32_t> uids;
  ASSERT_TRUE(unpackVosVipUids(req.options[1], uids));
  EXPECT_EQ((std::vector<uint32_t>{5, 6}), uids);
  ASSERT_TRUE(out()->frame(1, req));
  EXPECT_EQ((std::map<uint32_t, std::string>{{0, "3"}}), req.options);
}

TEST_F(VosControlRequests, FallbackStatusRecordsFollowTheReportMethod) {
  const std::vector<FallbackStatusRecord> records = {
      {11, -1, 0, 1, 0}, {12, 0, -1, 2, 1}, {13, 1, 5, 3, 0}};
  for (int method : {1, 2}) {
    channel_.reset();
    call_.clearRecords();
    make({.fallbackMethod = method});
    // The slots below capture locals of this pass, but call_.bank lives on into the next one.
    // Tying them to watcher ends the connections together with the pass.
    base::SignalReceiver watcher;
    int statuses = 0;
    std::vector<std::pair<uint32_t, bool>> fallbacks;
    int updates = 0;
    call_.bank.remoteFallbackStatus.connect(&watcher,
                                            [&](uint32_t, int, int, int, int) { ++statuses; });
    call_.bank.onPeerStreamFallback.connect(
        &watcher, [&](uint32_t peer, bool on) { fallbacks.emplace_back(peer, on); });
    call_.bank.fallbackOptionsUpdated.connect(&watcher,
                                              [&](int, int, const std::string&) { ++updates; });
    VosSyncRemoteSubscribeFallbackOptionRes res;
    res.options[3] = packFallbackStatusRecords(records);
    receive(res);
    // Only option 3: no update step either way.
    EXPECT_EQ(0, updates);
    // Method 1 leaves these records unused: no status, no peer notice and no mode.
    if (method == 1) {
      EXPECT_EQ(0, statuses);
      EXPECT_TRUE(call_.fallbackModes.empty());
      continue;
    }
    // All three records raise a status and set a mode, but only 11 and 12 are announced as a
    // fallback change; 13 is not.
    EXPECT_EQ(3, statuses);
    EXPECT_EQ((std::vector<std::pair<uint32_t, bool>>{{11, false}, {12, true}}), fallbacks);
    EXPECT_EQ((std::map<uint32_t, int>{{11, 2}, {12, 1}, {13, 4}}), call_.fallbackModes);
  }
}

TEST_F(VosControlRequests, OptionAnswersEndInTheUpdateUnlessRefusedOrUnreadable) {
  struct Case {
    uint16_t code;
    std::map<uint32_t, std::string> options;
    int updates;
  };
  // Several options in one answer still give a single update. One unreadable option voids the
  // whole answer, even beside a valid option 2, while an empty option 3 is no error.
  const Case cases[] = {
      {0, {{0, "2"}}, 1},
      {0, {{1, packVosVipUids({5, 6})}, {2, "1"}}, 1},
      {0, {{1, "\x05\x00"}, {2, "1"}}, 0},                      // a vip frame that lies
      {0, {{3, std::string("\x05\x00\x01\x00\x00", 5)}}, 0},    // records that are not whole
      {0, {{3, ""}, {2, "1"}}, 1},                              // empty option 3, option 2
      {4, {{0, "2"}}, 0},                                       // refused
  };
  for (const Case& c : cases) {
    channel_.reset();
    call_.clearRecords();
    // The text \"5, 6\" comes from this list held by the call; the first case carries no user list
    // and still reports it.
    call_.vipUids = {5, 6};
    make();
    base::SignalReceiver watcher;
    std::string vips;
    int updates = 0;
    call_.bank.fallbackOptionsUpdated.connect(&watcher, [&](int nonVip, int vip,
                                                           const std::string& text) {
      ++updates;
      EXPECT_EQ(1, nonVip);
      EXPECT_EQ(2, vip);
      vips = text;
    });
    VosSyncRemoteSubscribeFallbackOptionRes res;
    res.code = c.code;
    res.options = c.options;
    receive(res);
    EXPECT_EQ(c.updates, updates);
    if (updates) {
      EXPECT_EQ("5, 6", vips);
    }
    EXPECT_TRUE(call_.fallbackModes.empty());
  }
}

TEST_F(VosControlRequests, DownlinkLevelsBecomeStepsAndMethodOneReachesThePeers) {
  struct Case {
    uint8_t maxLevel;
    int8_t level;
    uint32_t adjustable;
    uint32_t steps;
  };
  // With a maximum of 5, level 0 gives two steps, 1 and 4 give one, and -1 and 6 lie outside the
  // range and give none. A maximum of 0 gives none even for level 0.
  const Case cases[] = {{5, -1, 0, 0}, {5, 1, 1, 1}, {5, 4, 0, 1}, {5, 0, 1, 2},
                        {5, 6, 0, 0},  {0, 0, 0, 0}, {2, 0, 0, 2}};
  for (int method : {1, 2}) {
    for (const Case& c : cases) {
      channel_.reset();
      call_.clearRecords();
      make({.fallbackMethod = method});
      VosDownlinkInfo info;
      info.bandwidthEstimation = 300;
      info.queuingMs = 20;
      info.maxLevel = c.maxLevel;
      info.users[42] = {250, c.level};
      receive(info);
      ASSERT_EQ(1u, call_.downlinks.size());
      const DownlinkInfoSummary& s = call_.downlinks[0];
      // Bandwidth arrives in thousands of bits per second: 300 becomes 300000, and the user's 250
      // becomes 250000 in the same way.
      EXPECT_EQ(300000u, s.bandwidthBps);
      EXPECT_EQ(20u, s.queuingMs);
      // One less than the maximum, except that 0 stays 0; the unsigned subtraction would otherwise
      // wrap to a huge count.
      EXPECT_EQ(c.maxLevel > 0 ? c.maxLevel - 1u : 0u, s.levelCount);
      ASSERT_EQ(1u, s.entryCount);
      EXPECT_EQ("acc42", s.entries[0].account);
      EXPECT_EQ(250000, s.entries[0].expectedBitrateBps);
      EXPECT_EQ(c.adjustable, s.entries[0].adjustable) << int(c.maxLevel) << "/" << int(c.level);
      EXPECT_EQ(c.steps, s.entries[0].steps) << int(c.maxLevel) << "/" << int(c.level);
      EXPECT_EQ(c.maxLevel, channel_->maxDownlinkLevel());
      // Method 1 alone passes the information on to the peers; the summary above is produced under
      // both.
      EXPECT_EQ(method == 1 ? 1u : 0u, call_.recvChecks.size());
    }
  }
}

TEST_F(VosControlRequests, ADownlinkMapThatLiesAboutItsCountIsDropped) {
  make();
  // Four header words, then a user count of 100000 in the long length form
  // behind which only one user follows.
  std::string body(16, '\0');
  // The low two bytes are 0x86a0; the top bit marks the long form and leaves 1696. The third byte
  // counts units of 32768, and 3 * 32768 + 1696 = 100000.
  body += std::string("\xa0\x86\x03", 3);  // 100000 = 0x186a0
  body += std::string("\x05\x00\x00\x00\xfa\x00\x00\x00\x01\x05", 10);
  std::string frame;
  // 2 + 4 + 29 = 35 bytes, so the frame itself is well formed and only the count inside it is
  // wrong. That is why the next frame can still be read.
  const uint16_t length = static_cast<uint16_t>(2 + 4 + body.size());
  frame.push_back(static_cast<char>(length & 0xff));
  frame.push_back(static_cast<char>(length >> 8));
  frame += std::string("\x01\x00\xa4\x00", 4) + body;
  incoming_.deliver(frame);
  EXPECT_TRUE(call_.downlinks.empty());
  // The stream goes on.
  VosDownlinkInfo info;
  info.maxLevel = 3;
  receive(info);
  EXPECT_EQ(1u, call_.downlinks.size());
}

TEST_F(VosControlRequests, KeyFrameRequestsAndRelaysFromOthersOnly) {
  testing::ServiceLogCapture log;
  make();
  VosKeyFrameReq req;
  req.fromUid = 3;
  // Not the local user 1000, so the request is dropped without even a log line.
  req.toUid = 999;
  receive(req);
  EXPECT_TRUE(call_.keyFrames.empty());
  EXPECT_EQ(0, log.count("key frame request"));
  VosUnicastPacket unicast;
  unicast.payload = "hello";
  receive(unicast);  // uid 0
  base::VosBroadcastPacket broadcast;
  broadcast.payload = "all";
  receive(broadcast);  // uid 0
  EXPECT_TRUE(call_.unicasts.empty());
  EXPECT_TRUE(call_.broadcasts.empty());
  // Packets from user 0 are left out of the traffic count as well.
  EXPECT_EQ(0u, call_.relayReceived);
  unicast.uid = 8;
  receive(unicast);
  broadcast.userId = 9;
  broadcast.sequence = 4;
  broadcast.timestamp = 6;
  receive(broadcast);
  ASSERT_EQ(1u, call_.unicasts.size());
  EXPECT_EQ(8u, call_.unicasts[0].senderUid);
  EXPECT_EQ("hello", call_.unicasts[0].payload);
  EXPECT_EQ(2u, call_.unicasts[0].channelIndex);
  ASSERT_EQ(1u, call_.broadcasts.size());
  EXPECT_EQ(9u, call_.broadcasts[0].senderUid);
  EXPECT_EQ(4u, call_.broadcasts[0].seq);
  EXPECT_EQ(2, call_.broadcasts[0].kind);
  EXPECT_EQ(50000u, call_.broadcasts[0].receiveTick);
  // Covers the two accepted packets only; the two from user 0 would have raised it.
  EXPECT_EQ(80u, call_.relayReceived);
}

TEST_F(VosControlRequests, RelayedPacketsOfTheControlStreamAreTheChannelsWhoeverHoldsTheTable) {
  ChannelOptions options;
  // The other owner registers first, so a channel that went through the table would lose these
  // packets to it.
  options.relayUrisTaken = true;
  make(options);
  VosUnicastPacket unicast;
  unicast.uid = 8;
  unicast.payload = "hello";
  receive(unicast);
  base::VosBroadcastPacket broadcast;
  broadcast.userId = 9;
  broadcast.payload = "all";
  receive(broadcast);
  EXPECT_EQ(0, otherOwner_);
  ASSERT_EQ(1u, call_.unicasts.size());
  ASSERT_EQ(1u, call_.broadcasts.size());
  EXPECT_EQ(9u, call_.broadcasts[0].senderUid);
  EXPECT_EQ(80u, call_.relayReceived) << "both counted as relayed traffic";
  // A relayed packet that does not parse is dropped, not handed elsewhere.
  // A broadcast frame relabelled as unicast: its sequence field becomes a
  // text length far beyond the frame.
  broadcast.sequence = 0xffff;
  std::string frame = frameOf(broadcast);
  // The uri sits behind two bytes of length and two of service, low byte first. The length is
  // unchanged, so the frame is still cut correctly and only the parse fails.
  frame[4] = static_cast<char>(VosUnicastPacket::kUri & 0xff);
  frame[5] = static_cast<char>(VosUnicastPacket::kUri >> 8);
  incoming_.deliver(frame);
  EXPECT_EQ(0, otherOwner_);
  EXPECT_EQ(1u, call_.unicasts.size());
}

TEST_F(VosControlRequests, AudienceBroadcastsNeedAnOverride) {
  make();
  call_.role = 2;
  VosBroadcastRequest request;
  request.payload = "x";
  // Role 2 is the audience. Both the request's override and the call's permission are needed;
  // either one missing gives -5.
  EXPECT_EQ(-5, channel_->sendBroadcastPacket(request));
  request.audienceOverride = true;
  EXPECT_EQ(-5, channel_->sendBroadcastPacket(request));
  call_.audienceBroadcast = true;
  EXPECT_EQ(0, channel_->sendBroadcastPacket(request));
  request = {};
  // The fresh request has no audienceOverride, yet forced is enough to get it out with the role
  // still 2.
  request.forced = true;
  request.seq = 3;
  request.time = 0x12345;
  EXPECT_EQ(0, channel_->sendBroadcastPacket(request));
  ASSERT_EQ(2u, sent());
  base::VosBroadcastPacket packet;
  ASSERT_TRUE(out()->frame(1, packet));
  EXPECT_EQ(3u, packet.sequence);
  // The time is cut to 16 bits: 0x12345 & 0xffff = 0x2345.
  EXPECT_EQ(0x2345u, packet.timestamp);
  EXPECT_EQ(1000u, packet.userId);
  // Each packet is counted with 28 bytes on top of its frame, so two of them add 56. The refused
  // attempts add nothing.
  EXPECT_EQ(out()->slices[0].size() + out()->slices[1].size() + 56, call_.relaySent);
}

TEST_F(VosControlRequests, SmallSendersFrameTheirMessages) {
  make();
  VosPeerMessageRequest message{5, 7, "pm"};
  EXPECT_EQ(0, channel_->sendPeerMessage(message));
  VosUsersStreamInfoReq inner;
  EXPECT_EQ(0, channel_->sendRelayPacket(inner));
  channel_->sendUsePyxReq(3);
  EXPECT_EQ(0, channel_->sendCapabilitySet(9, "caps"));
  EXPECT_EQ(0, channel_->sendCapabilityAck(9, 1));
  EXPECT_EQ((std::vector<uint16_t>{143, 34, 178, 150, 151}), out()->uris());
  VosRelayPacket relay;
  ASSERT_TRUE(out()->frame(1, relay));
  // The payload is the complete inner frame, including its own length prefix and header, not just
  // the message fields.
  EXPECT_EQ(testing::frameOf(inner), relay.payload);
  VosCapabilitySet set;
  ASSERT_TRUE(out()->frame(3, set));
  EXPECT_EQ(9u, set.seq);
  EXPECT_EQ("caps", set.capabilities);
  // The capability senders answer 0 whatever the send gives.
  client_.loggedIn = false;
  // The other senders give -3 in this state, so this 0 does not mean that anything was sent.
  EXPECT_EQ(0, channel_->sendCapabilityAck(9, 1));
}

}  // namespace
}  // namespace zorva::rtc::control_tests
