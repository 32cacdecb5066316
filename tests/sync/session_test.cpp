// The sync session against the fake sync service, on the virtual clock.
#include <gtest/gtest.h>

#include "crdt_client/proxy_client/crsync.pb-c.h"
#include "crdt_client/proxy_client/quorvel.pb-c.h"
#include "sync_test_support.h"

namespace zorva::crdt_client::test {
namespace {

using testing::FakeSyncService;
using testing::parseSyncFrame;
using testing::SyncFrame;

// Records what request callbacks got.
struct CallbackLog {
  struct Call {
    std::string name;
    uint16_t code;
    bool had_message;
  };
  // The lambda keeps a pointer to this log, so the log must outlive each session that holds the
  // callback. Whether a message came is noted during the call, and the message itself is not kept.
  // Several requests may share one name; their codes then add up under it.
  RequestCallback make(std::string name) {
    return [this, name](uint16_t code, MessageHolder& m) { calls.push_back({name, code, !m.empty()}); };
  }
  // Codes come back in the order the callbacks ran. An empty result means that no callback of that
  // name ran at all.
  std::vector<uint16_t> codesOf(const std::string& name) const {
    std::vector<uint16_t> out;
    for (const Call& c : calls) {
      if (c.name == name) out.push_back(c.code);
    }
    return out;
  }
  std::vector<Call> calls;
};

// A parse failure is recorded without stopping the test, since ASSERT macros cannot be used in a
// function that returns a value. The default frame then lets the caller's own checks go on without
// reading an empty optional.
SyncFrame frameOf(const std::string& bytes, bool short_form = false) {
  auto f = parseSyncFrame(bytesView(bytes), short_form);
  EXPECT_TRUE(f) << "not a frame";
  return f.value_or(SyncFrame{});
}

// Each test makes its session as a local variable, so the session is destroyed before these
// members and its callbacks can still write to them during teardown.
class SessionTest : public VirtualClockTest {
 protected:
  // Counts match on part of a line: "already timeout." also counts lines that read "command 305
  // already timeout."
  SessionLogCapture log;
  CallbackLog callbacks;
};

TEST_F(SessionTest, FirstTickEstablishesAndTheNextIsIdle) {
  SyncHarness h;
  // Calling tick() on the session only returns the frame. Nothing carries it to the fake service,
  // so no answer comes and the session stays in the connecting state.
  SessionResult first = h.session().tick();
  EXPECT_EQ(first.code, kSessionOk);
  SyncFrame f = frameOf(first.bytes);
  EXPECT_EQ(f.uri, kUriEstablish);
  EXPECT_EQ(f.seq, 0u);
  EXPECT_EQ(f.code, 0u);
  EXPECT_TRUE(h.session().connecting());

  SessionResult second = h.session().tick();
  EXPECT_EQ(second.code, kSessionIdle);
  EXPECT_TRUE(second.bytes.empty());
  EXPECT_EQ(log.count("Try to establish newsync connection"), 1u);
}

TEST_F(SessionTest, An204ConnectsAndHandsPermJsonToTheConnectedHook) {
  FakeSyncService::Options options;
  options.perm_json = "{\"db\":[\"read\"]}";
  SyncHarness h(options);
  std::vector<std::string> perms;
  h.session().connectedHandler = [&](std::span<const uint8_t> p) {
    perms.emplace_back(reinterpret_cast<const char*>(p.data()), p.size());
  };
  // One step both sends the establish and delivers its answer, which is why the session is
  // connected right after it and exactly one receive code has been noted.
  h.step();
  EXPECT_TRUE(h.session().connected());
  EXPECT_FALSE(h.session().connecting());
  EXPECT_EQ(h.receive_codes, (std::vector<int>{kSessionOk}));
  EXPECT_EQ(perms, (std::vector<std::string>{"{\"db\":[\"read\"]}"}));
  EXPECT_EQ(log.count("establish connection successfully, remote_addr: 127.0.0.1:7801, "
                      "local_addr: 127.0.0.1:52000"),
            1u);
}

TEST_F(SessionTest, An201EstablishResponseConnectsToo) {
  FakeSyncService::Options options;
  // The session must accept either response uri, 201 here or the 204 of the test above, as the
  // answer to its establish.
  options.establish_uri = 201;
  SyncHarness h(options);
  h.step();
  EXPECT_TRUE(h.session().connected());
}

TEST_F(SessionTest, HeartbeatGoesOutOnTheFirstTickPastTheInterval) {
  SyncHarness h;
  // The session alone: no folder exchange takes sequence numbers.
  h.session().syncMessageProvider = nullptr;
  h.step();  // establish; this tick's heartbeat check did not run
  h.step();  // idle tick: the heartbeat time is taken now
  ASSERT_TRUE(h.session().connected());
  ASSERT_EQ(h.service.heartbeats(), 1u);
  // Heartbeats draw on the same sequence counter as other frames, so the next one is checked
  // against the last number used and not against a fixed value.
  const uint64_t last_seq = h.service.received().back().seq;

  advanceMs(3000);
  EXPECT_EQ(h.step().code, kSessionIdle) << "exactly the interval: not yet";
  // The comparison is strict. The first heartbeat left at 0 ms, so at 3000 ms nothing is due and
  // at 3001 ms the next one goes out.
  advanceMs(1);
  SessionResult beat = h.step();
  EXPECT_EQ(beat.code, kSessionOk);
  SyncFrame f = frameOf(beat.bytes);
  EXPECT_EQ(f.uri, kUriHeartbeat);
  EXPECT_EQ(f.seq, last_seq + 1);
  EXPECT_EQ(h.service.heartbeats(), 2u);
  auto fields = testing::pbParse(f.body);
  ASSERT_TRUE(fields);
  ASSERT_NE(testing::pbFind(*fields, 1), nullptr);
  // Field 1 carries the wall time of sending in milliseconds: the start time plus the 3000 and the
  // 1 by which the test moved the clock.
  EXPECT_EQ(static_cast<int64_t>(testing::pbFind(*fields, 1)->varint), kStartWallMs + 3001);
  // Sending restarts the interval. Without that, each later tick would find the heartbeat overdue
  // and send another.
  EXPECT_EQ(h.step().code, kSessionIdle);
}

TEST_F(SessionTest, NoHeartbeatWithIntervalZeroButTheConnectionTimeoutHolds) {
  SyncHarness h;
  // The session alone: the folder exchange's answers would count as traffic.
  h.session().syncMessageProvider = nullptr;
  h.session().setHeartbeatInterval(0);
  h.connect();
  // Nine steps of 1000 ms and one more below reach 10000 ms, which is still within the limit. The
  // extra millisecond makes 10001 and the session is lost. Idle steps in between do not extend the
  // connection, because only something received from the service does.
  for (int i = 0; i < 9; ++i) {
    advanceMs(1000);
    EXPECT_EQ(h.step().code, kSessionIdle);
  }
  advanceMs(1000);
  EXPECT_EQ(h.step().code, kSessionIdle);
  EXPECT_EQ(h.service.heartbeats(), 0u);
  advanceMs(1);
  EXPECT_EQ(h.session().tick().code, kSessionLost);
}

TEST_F(SessionTest, HeartbeatTimeAdvancesWhileNotConnectedWithoutSending) {
  SyncHarness h;
  h.service.setSilent(true);
  h.step();  // establish, unanswered
  EXPECT_EQ(h.step().code, kSessionIdle);
  // The interval has passed, but 3001 ms is well short of the 15 s the establish may wait, so the
  // tick has neither a heartbeat nor a timeout to report.
  advanceMs(3001);
  SessionResult r = h.step();
  EXPECT_EQ(r.code, kSessionIdle);
  EXPECT_TRUE(r.bytes.empty());
  EXPECT_EQ(h.service.heartbeats(), 0u);
}

TEST_F(SessionTest, HandshakeAlwaysGivesAHeartbeat) {
  SyncHarness h;
  // handshake() needs no connection and takes a sequence number from the shared counter. It uses 0
  // here, so the establish built by the following tick carries 1.
  SessionResult r = h.session().handshake();
  EXPECT_EQ(r.code, kSessionOk);
  EXPECT_EQ(frameOf(r.bytes).uri, kUriHeartbeat);
  EXPECT_EQ(frameOf(r.bytes).seq, 0u);
  EXPECT_EQ(frameOf(h.session().tick().bytes).seq, 1u);
}

TEST_F(SessionTest, SilenceDropsTheConnectionAndEveryCallbackGets101) {
  SyncHarness h;
  h.session().setHeartbeatInterval(0);
  h.connect();
  h.service.setSilent(true);
  // The 60 s limit lies far beyond the 10 s of silence, so these requests can only end through the
  // connection loss and not through their own timeout.
  h.session().enqueueRequest(303, "a", callbacks.make("sent"), true, 60, 0);
  h.step();  // sent, unanswered
  h.session().enqueueRequest(305, "b", callbacks.make("queued"), true, 60, 0);

  advanceMs(10000);
  EXPECT_EQ(h.session().tick().code, kSessionOk) << "10 s exactly: still alive; the queued one leaves";
  // By now "a" and "b" are both sent and "c" is still queued, so the loss has to clear the waiting
  // requests as well as the queue.
  h.session().enqueueRequest(305, "c", callbacks.make("queued"), true, 60, 0);
  advanceMs(1);
  // A loss by silence ends the tick: it returns no bytes, and the new establish has to wait for
  // the next tick.
  SessionResult lost = h.session().tick();
  EXPECT_EQ(lost.code, kSessionLost);
  EXPECT_TRUE(lost.bytes.empty());
  EXPECT_FALSE(h.session().connected());
  EXPECT_EQ(callbacks.codesOf("sent"), (std::vector<uint16_t>{kRequestReset}));
  EXPECT_EQ(callbacks.codesOf("queued"), (std::vector<uint16_t>{kRequestReset, kRequestReset}));
  EXPECT_EQ(log.count("connection timeouted"), 1u);

  SessionResult again = h.session().tick();
  SyncFrame f = frameOf(again.bytes);
  EXPECT_EQ(f.uri, kUriEstablish);
  // A reset does not restart the sequence numbers, so a late answer to a frame from before the
  // loss cannot match a newer request by number.
  EXPECT_GT(f.seq, 0u);
  // A silent service still records what it receives. The second establish came from a bare tick()
  // and was not delivered, so the last one recorded is still the first.
  EXPECT_EQ(h.service.establishes().back().seq, 0u) << "the first establish";
}

TEST_F(SessionTest, QueuedAndSentRequestsTimeOutWith44) {
  SyncHarness h;
  h.connect();
  h.service.setSilent(true);
  h.session().setHeartbeatInterval(0);
  h.session().enqueueRequest(303, "a", callbacks.make("sent"), true, 5, 0);
  h.step();
  h.session().enqueueRequest(305, "b", callbacks.make("queued"), true, 5, 0);
  h.session().enqueueRequest(305, "c", callbacks.make("later"), true, 9, 0);

  advanceMs(5000);
  // The deadline itself has not passed yet; the front request leaves.
  SessionResult r = h.session().tick();
  EXPECT_EQ(frameOf(r.bytes).uri, 305);
  EXPECT_TRUE(callbacks.calls.empty());
  advanceMs(1);
  // "b" left only 1 ms ago yet expires now, because its 5 s count from the enqueue and not from
  // the sending. "c" has 9 s and lives on. At 5001 ms the 10 s silence limit is not reached
  // either.
  h.session().tick();
  EXPECT_EQ(callbacks.codesOf("sent"), (std::vector<uint16_t>{kRequestTimedOut}));
  EXPECT_EQ(callbacks.codesOf("queued"), (std::vector<uint16_t>{kRequestTimedOut}));
  EXPECT_TRUE(callbacks.codesOf("later").empty());
  EXPECT_EQ(log.count("already timeout."), 2u);
  EXPECT_TRUE(h.session().connected()) << "a request timing out is no connection failure";
}

TEST_F(SessionTest, QueuedRequestsExpireInQueueThenMapOrder) {
  SyncHarness h;
  h.service.setSilent(true);
  h.session().setHeartbeatInterval(0);
  h.step();  // establish, unanswered, 15 s
  h.session().enqueueRequest(303, "a", callbacks.make("sent"), true, 2, 0);
  // Requests leave while the establish is still unanswered, so this step moves the 303 from the
  // queue to those awaiting an answer.
  h.step();
  h.session().enqueueRequest(305, "b", callbacks.make("queued"), true, 2, 0);
  advanceMs(2001);
  h.session().tick();
  ASSERT_EQ(callbacks.calls.size(), 2u);
  // The 303 was enqueued first but its callback runs second: one tick expires the queue before it
  // looks at the sent requests.
  EXPECT_EQ(callbacks.calls[0].name, "queued");
  EXPECT_EQ(callbacks.calls[1].name, "sent");
  // Only the request that expired in the queue is logged with its command number. The sent one
  // shares just the end of the text, which makes two matches on the next line.
  EXPECT_EQ(log.count("command 305 already timeout."), 1u);
  EXPECT_EQ(log.count("already timeout."), 2u);
}

TEST_F(SessionTest, AnEstablishTimeoutResetsAndTheSameTickEstablishesAgain) {
  SyncHarness h;
  h.service.setSilent(true);
  h.session().setHeartbeatInterval(0);
  h.step();  // establish seq 0
  h.session().enqueueRequest(303, "a", callbacks.make("sent"), true, 60, 0);
  h.step();
  h.session().enqueueRequest(305, "b", callbacks.make("queued"), true, 60, 0);

  advanceMs(15001);
  SessionResult r = h.session().tick();
  EXPECT_EQ(r.code, kSessionOk);
  SyncFrame f = frameOf(r.bytes);
  EXPECT_EQ(f.uri, kUriEstablish);
  // The first establish took 0 and the 303 took 1. The 305 was dropped from the queue without
  // using a number, since numbers are given at sending, so the new establish gets 2.
  EXPECT_EQ(f.seq, 2u);
  EXPECT_EQ(log.count("Failed to establish conn 44"), 1u);
  EXPECT_EQ(callbacks.codesOf("sent"), (std::vector<uint16_t>{kRequestReset}));
  EXPECT_EQ(callbacks.codesOf("queued"), (std::vector<uint16_t>{kRequestReset}));
  EXPECT_TRUE(h.session().connecting());
}

// The name becomes the suffix of the test's name, so it must be unique and made of letters, digits
// and underscores. The code goes into the frame in its full 32 bits.
struct EstablishFailure {
  const char* name;
  uint32_t code;
};
// GoogleTest finds this through the argument's namespace and prints the case's name on a failure,
// where it would otherwise print the raw bytes of the struct.
void PrintTo(const EstablishFailure& c, std::ostream* os) { *os << c.name; }

class EstablishFailureTest : public SessionTest, public ::testing::WithParamInterface<EstablishFailure> {};

TEST_P(EstablishFailureTest, ResetsAndFailsEverythingOutstanding) {
  FakeSyncService::Options options;
  options.establish_code = GetParam().code;
  SyncHarness h(options);
  h.session().enqueueRequest(303, "a", callbacks.make("queued"), true, 0, 0);
  // The silence holds the answer back until one request is sent and another is queued, so the
  // failure has to clear both places.
  h.service.setSilent(true);
  // The establish goes ahead of the 303 even though the 303 was queued before it.
  h.step();  // establish
  h.step();  // 303 goes out, unanswered
  h.session().enqueueRequest(306, "q", callbacks.make("queued"), true, 0, 0);
  h.service.setSilent(false);
  // The service answers the establish now.
  h.service.injectFrame(options.establish_uri, 0, GetParam().code, {});
  h.pipe.deliver();
  EXPECT_EQ(h.receive_codes, (std::vector<int>{kSessionLost}));
  EXPECT_FALSE(h.session().connected());
  // If this flag stayed set, the session would wait for an answer that cannot come and the tick
  // below would not establish again.
  EXPECT_FALSE(h.session().connecting()) << "no session stays connecting with nothing outstanding";
  // The callers get the general reset code and not the code of the establish: with a code of 7,
  // both still see 101.
  EXPECT_EQ(callbacks.codesOf("queued"), (std::vector<uint16_t>{kRequestReset, kRequestReset}));
  // And it establishes again on the next tick.
  EXPECT_EQ(frameOf(h.session().tick().bytes).uri, kUriEstablish);
}

// 0x10007 is 65536 + 7, so it has a bit set above the low 16, and 101 equals the code that the
// reset itself hands to callbacks. Both must fail the establish just as a plain 7 does.
INSTANTIATE_TEST_SUITE_P(Codes, EstablishFailureTest,
                         ::testing::Values(EstablishFailure{"Code7", 7}, EstablishFailure{"Code101", 101},
                                           EstablishFailure{"Code7InLow16Bits", 0x10007}),
                         [](const ::testing::TestParamInfo<EstablishFailure>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(SessionTest, AnUndecodableEstablishSuccessDoesNotConnect) {
  SyncHarness h;
  h.service.setSilent(true);
  h.step();
  // Sequence number 0 is that of the outstanding establish, so the frame does reach it. A body
  // that cannot be decoded then counts as a failed establish, whatever the uri says.
  h.service.injectUndecodable(204, 0);
  h.pipe.deliver();
  EXPECT_EQ(h.receive_codes, (std::vector<int>{kSessionLost}));
  EXPECT_FALSE(h.session().connected());
  EXPECT_FALSE(h.session().connecting());
}

TEST_F(SessionTest, AStrayEstablishResponseIsAnUnknownSeq) {
  SyncHarness h;
  h.connect();
  // Responses are matched by sequence number. No request waits under 99, so even an establish uri
  // neither connects again nor drops the live connection.
  h.service.injectFrame(204, 99, 0, {});
  h.pipe.deliver();
  EXPECT_EQ(h.receive_codes.back(), kSessionOk);
  EXPECT_EQ(log.count("Receive unkown seqid 99, ignore."), 1u);
  EXPECT_TRUE(h.session().connected());
}

TEST_F(SessionTest, TicketsWhileDisconnectedRideOnTheNextEstablish) {
  SyncHarness h;
  h.service.setSilent(true);
  // Tickets set before the first tick are picked up when that tick builds the establish.
  h.session().setTickets({"new-1", "new-2"});
  h.step();  // establish, not answered yet
  EXPECT_EQ(h.step().code, kSessionIdle) << "no ticket event while not connected";
  h.service.setSilent(false);
  h.service.injectFrame(204, 0, 0, {});
  h.pipe.deliver();
  ASSERT_TRUE(h.session().connected());
  ASSERT_EQ(h.service.establishes().size(), 1u);
  const testing::EstablishSeen& e = h.service.establishes()[0];
  EXPECT_EQ(e.tickets, (std::vector<std::string>{"new-1", "new-2"}));
  EXPECT_EQ(e.id, "device-1");
  EXPECT_EQ(e.version, 5);
  EXPECT_EQ(e.mode, 14u);
  EXPECT_EQ(e.timeout, 10);
  // The clock has not moved since the test began, so the establish carries the start time
  // unchanged.
  EXPECT_EQ(e.ts, kStartWallMs);
  // Tickets that went out with the establish count as sent. These steps run while connected and
  // would show a second delivery as a ticket event.
  for (int i = 0; i < 3; ++i) h.step();
  EXPECT_TRUE(h.service.ticketEvents().empty());
}

TEST_F(SessionTest, TicketsWhileConnectedGoAsATicketEvent) {
  SyncHarness h;
  h.session().setHeartbeatInterval(0);
  h.connect();
  h.step();
  h.session().setTickets({"fresh"});
  SessionResult r = h.step();
  EXPECT_EQ(r.code, kSessionOk);
  EXPECT_EQ(frameOf(r.bytes).uri, kUriTicketEvent);
  EXPECT_EQ(h.service.ticketEvents(), (std::vector<std::vector<std::string>>{{"fresh"}}));
  // The event goes out once. If the tickets stayed pending after sending, this step would send
  // them again.
  EXPECT_EQ(h.step().code, kSessionIdle);
}

TEST_F(SessionTest, A207GetsAShortFormShakeHandOnlyWhileConnected) {
  SyncHarness h;
  h.service.setSilent(true);
  h.step();
  // Giving the frame straight to the session makes the reply visible in the result. While not
  // connected, the ask is accepted without an error but gets no answer.
  SessionResult before = h.session().receive(
      bytesView(testing::syncFrameBytes(kUriShakeHandAsk, 5, 0, "ignored body")));
  EXPECT_EQ(before.code, kSessionOk);
  EXPECT_TRUE(before.bytes.empty());

  h.service.setSilent(false);
  h.service.injectFrame(204, 0, 0, testing::PbWriter().bytes(7, "{}").data());
  h.pipe.deliver();
  ASSERT_TRUE(h.session().connected());
  std::vector<bool> forced;
  // The provider only notes its flag and leaves the request as it is, so the single field found in
  // the reply below was filled in by the session itself.
  h.session().shakeHandProvider = [&](bool f, Quorvel__ShakeHandRequest&) { forced.push_back(f); };
  SessionResult reply = h.session().receive(bytesView(testing::syncFrameBytes(kUriShakeHandAsk, 5, 0, {})));
  EXPECT_EQ(reply.code, kSessionOk);
  // This must stop the test on a short reply, because the next check reads the byte at index 4.
  ASSERT_GE(reply.bytes.size(), kShortHeaderBytes);
  EXPECT_EQ(reply.bytes[4], 0);
  // The reply has the short header, so the parser has to be told. The ask itself came with the
  // normal one.
  SyncFrame f = frameOf(reply.bytes, true);
  EXPECT_EQ(f.uri, kUriEstablishResponse);
  EXPECT_EQ(f.code, 0u);
  auto fields = testing::pbParse(f.body);
  ASSERT_TRUE(fields);
  ASSERT_EQ(fields->size(), 1u) << "only Ts";
  EXPECT_EQ((*fields)[0].number, 1u);
  EXPECT_EQ(forced, (std::vector<bool>{true}));
}

TEST_F(SessionTest, AnShakeHandResponseGoesToItsHandlerOrIsConsumed) {
  SyncHarness h;
  h.connect();
  h.service.injectShakeHandResponse(3, 1234, {"peer-a", "peer-b"});
  h.pipe.deliver();
  EXPECT_EQ(h.receive_codes.back(), kSessionOk);
  EXPECT_EQ(log.count("recv uri:202"), 0u) << "202 is not logged";

  std::vector<std::string> clients;
  // The string returned here becomes the bytes of the receive result, which is how a handler
  // answers the service.
  h.session().shakeHandResponseHandler = [&](MessageHolder& m) {
    const auto* r = m.as<Quorvel__ShakeHandResponse>(quorvel__shake_hand_response__descriptor);
    // ASSERT macros cannot be used in a lambda that returns a string, so the null case is reported
    // here and then guarded by hand.
    EXPECT_NE(r, nullptr);
    if (r != nullptr) {
      EXPECT_EQ(r->ts, 1234);
      for (size_t i = 0; i < r->n_clients; ++i) clients.emplace_back(r->clients[i]);
    }
    return std::string("answer");
  };
  h.service.injectShakeHandResponse(4, 1234, {"peer-a", "peer-b"});
  // The frame is taken from the outbox by hand to see the bytes that receive() returns. It must be
  // popped afterwards, or the next deliver would hand it to the session a second time.
  SessionResult r = h.session().receive(bytesView(h.service.outbox().front()));
  h.service.outbox().pop_front();
  EXPECT_EQ(r.code, kSessionOk);
  EXPECT_EQ(r.bytes, "answer");
  EXPECT_EQ(clients, (std::vector<std::string>{"peer-a", "peer-b"}));

  // An undecodable one never reaches the handler.
  clients.clear();
  h.service.injectUndecodable(202, 5);
  h.pipe.deliver();
  EXPECT_EQ(h.receive_codes.back(), kSessionOk);
  EXPECT_TRUE(clients.empty());
}

TEST_F(SessionTest, ARenewKeyResponseCompletesItsRequest) {
  SyncHarness h;
  h.session().setHeartbeatInterval(0);
  h.connect();
  h.session().enqueueRequest(309, "", callbacks.make("renew"), true, 0, 0);
  // The response is matched by sequence number alone, so the number is read from the frame that
  // was actually sent.
  const uint64_t seq = frameOf(h.step().bytes).seq;
  h.service.injectRenewKeyResponse(seq);
  h.pipe.deliver();
  ASSERT_EQ(callbacks.calls.size(), 1u);
  EXPECT_EQ(callbacks.calls[0].code, 0);
  EXPECT_TRUE(callbacks.calls[0].had_message);
}

TEST_F(SessionTest, SyncMessagesGoToTheirHandler) {
  SyncHarness h;
  h.connect();
  std::vector<std::string> seen;
  int handler_rc = 0;
  // The handler reads its return code through a reference, so changing handler_rc further down
  // changes what the same handler answers.
  h.session().syncMessageHandler = [&](MessageHolder& m) {
    const auto* s = m.as<Crsync__SyncMessage>(crsync__sync_message__descriptor);
    if (s != nullptr && s->n_items > 0) seen.emplace_back(s->items[0]->collection);
    return SessionResult{handler_rc, "reply"};
  };
  // The outer field 1 is one item and the inner field 1 is its collection name, which gives the
  // handler items[0]->collection equal to "coll".
  const std::string body =
      testing::PbWriter().bytes(1, testing::PbWriter().bytes(1, "coll").data()).data();
  SessionResult ok = h.session().receive(bytesView(testing::syncFrameBytes(kUriSync, 1, 0, body)));
  EXPECT_EQ(ok.code, kSessionOk);
  EXPECT_EQ(ok.bytes, "reply");
  EXPECT_EQ(seen, (std::vector<std::string>{"coll"}));

  handler_rc = 5;
  // The handler still returns "reply", but any bytes that come with a nonzero code are dropped,
  // and the code itself is turned into kSessionLost.
  SessionResult failed = h.session().receive(bytesView(testing::syncFrameBytes(kUriSync, 2, 0, body)));
  EXPECT_EQ(failed.code, kSessionLost);
  EXPECT_TRUE(failed.bytes.empty());
  EXPECT_TRUE(h.session().connected()) << "a failed sync message does not reset";

  // A code in the upper 16 bits counts for 104, and an undecodable body
  // never reaches the handler.
  handler_rc = 0;
  // The low 16 bits of 0x10000 are 0, so a check on those alone would take this frame for a
  // success. The session must test all 32 bits.
  EXPECT_EQ(h.session().receive(bytesView(testing::syncFrameBytes(kUriSync, 3, 0x10000, body))).code,
            kSessionLost);
  // These two bytes open field 1 with a stated length of 9 and then end, so protobuf cannot decode
  // them. The explicit size of 2 keeps the literal exact.
  EXPECT_EQ(h.session()
                .receive(bytesView(testing::syncFrameBytes(kUriSync, 4, 0, std::string("\x0a\x09", 2))))
                .code,
            kSessionLost);
  // Only the frames numbered 1 and 2 reached the handler. The second counts too, since its failure
  // came from the handler's own return code.
  EXPECT_EQ(seen.size(), 2u);
}

TEST_F(SessionTest, IdleTicksCarryKeepaliveThenSyncData) {
  SyncHarness h;
  h.session().setHeartbeatInterval(0);
  int asked = 0;
  int keepalives = 1;
  h.session().keepaliveEventProvider = [&](std::string& body) {
    ++asked;
    EXPECT_TRUE(body.empty());
    // The counter starts at 1, so the first call fills the body and later calls leave it empty. An
    // empty body means there is no keepalive event, and the tick goes on to the sync data.
    if (keepalives-- > 0) body = "ka";
  };
  h.session().syncMessageProvider = [&](std::string& body) {
    ++asked;
    EXPECT_TRUE(body.empty());
    body += "sync-bytes";
  };
  h.service.setSilent(true);
  h.step();
  EXPECT_EQ(h.step().code, kSessionIdle);
  EXPECT_EQ(asked, 0) << "nothing is asked while not connected";
  h.service.injectFrame(204, 0, 0, {});
  h.pipe.deliver();
  ASSERT_TRUE(h.session().connected());

  SessionResult ka = h.session().tick();
  EXPECT_EQ(ka.code, kSessionOk);
  EXPECT_EQ(frameOf(ka.bytes).uri, kUriKeepaliveEvent);
  EXPECT_EQ(frameOf(ka.bytes).body, "ka");
  SessionResult sync = h.session().tick();
  // Sync data travels under the idle code. A caller must therefore send whatever bytes the result
  // holds and not skip them because the code says idle.
  EXPECT_EQ(sync.code, kSessionIdle);
  EXPECT_EQ(frameOf(sync.bytes).uri, kUriSync);
  EXPECT_EQ(frameOf(sync.bytes).body, "sync-bytes");
  EXPECT_EQ(frameOf(sync.bytes).seq, frameOf(ka.bytes).seq + 1);
  EXPECT_EQ(h.session().buildIdleSyncData().empty(), false);
}

TEST_F(SessionTest, ALateResponseIsAnUnknownSeqidAndCallsNothing) {
  SyncHarness h;
  h.session().setHeartbeatInterval(0);
  h.connect();
  h.service.scriptReply(303, {.silent = true});
  h.session().enqueueRequest(303, testing::PbWriter().bytes(2, "db").data(), callbacks.make("late"), true,
                             1, 0);
  const uint64_t seq = frameOf(h.step().bytes).seq;
  // The limit is 1 s, so at 1001 ms the step below times the request out and forgets its sequence
  // number. The answer that follows then finds nothing waiting.
  advanceMs(1001);
  h.step();
  ASSERT_EQ(callbacks.codesOf("late"), (std::vector<uint16_t>{kRequestTimedOut}));
  h.service.injectFrame(403, seq, 0, {});
  h.pipe.deliver();
  EXPECT_EQ(callbacks.calls.size(), 1u);
  EXPECT_EQ(log.count("Receive unkown seqid " + std::to_string(seq) + ", ignore."), 1u);
}

TEST_F(SessionTest, AFrameOfAnUnhandledUriAnswersItsRequestOnce) {
  // The bare session: no unknownUriHandler at all.
  CoreProxyClient session(15, "ns");
  EXPECT_EQ(session.nameSpace(), "ns/");
  session.enqueueRequest(303, "", callbacks.make("zero"), true, 0, 0);
  session.enqueueRequest(303, "", callbacks.make("coded"), true, 0, 0);
  // No service is attached, so this establish stays unanswered. The two requests still leave, one
  // per tick.
  session.tick();  // establish
  const uint64_t first = frameOf(session.tick().bytes).seq;
  const uint64_t second = frameOf(session.tick().bytes).seq;
  EXPECT_EQ(session.receive(bytesView(testing::syncFrameBytes(404, first, 0, {}))).code, kSessionOk);
  EXPECT_EQ(session.receive(bytesView(testing::syncFrameBytes(777, second, 0x10009, {}))).code, kSessionOk);
  // The frame carried code 0, but nothing handled its uri. The caller gets the reset code so that
  // it does not take the answer for a success.
  EXPECT_EQ(callbacks.codesOf("zero"), (std::vector<uint16_t>{kRequestReset}));
  // Callbacks take 16 bits, so 0x10009 arrives as 9, while the log line keeps the whole value:
  // 65536 + 9 = 65545.
  EXPECT_EQ(callbacks.codesOf("coded"), (std::vector<uint16_t>{9}));
  EXPECT_EQ(log.count("Unknown uri 404"), 1u);
  EXPECT_EQ(log.count("Unknown uri 777"), 1u);
  EXPECT_EQ(log.count("recv uri:777, seqid:" + std::to_string(second) + ", err:65545"), 1u);
  // Once only: a repeat finds nothing awaiting.
  session.receive(bytesView(testing::syncFrameBytes(404, first, 0, {})));
  EXPECT_EQ(callbacks.calls.size(), 2u);
}

TEST_F(SessionTest, CutShortAndUndecodableFramesFromTheServiceChangeNothing) {
  SyncHarness h;
  h.session().setHeartbeatInterval(0);
  h.connect();
  std::vector<int32_t> codes;
  h.service.scriptReply(303, {.silent = true});
  h.client->connectDatabase("db", "", [&](int32_t code, std::string) { codes.push_back(code); });
  const uint64_t seq = frameOf(h.step().bytes).seq;
  advanceMs(9000);
  const std::string body = testing::PbWriter().bytes(2, "db").bytes(3, "options").data();
  h.service.injectCutShort(403, seq, body, 1);
  h.service.injectCutShort(403, seq, std::string(40000, 'o'), 20000);
  h.pipe.deliver();
  EXPECT_EQ(h.receive_codes, (std::vector<int>{kSessionOk, kSessionNotAFrame, kSessionNotAFrame}));
  EXPECT_TRUE(codes.empty());
  // The request must go on waiting, since a broken frame cannot be trusted to name the sequence
  // number it answers.
  EXPECT_EQ(h.session().awaitingCountForTest(), 1u);
  // The last good frame came at 0 ms, and 9000 + 1001 = 10001 is past the limit. Had the broken
  // frames at 9000 ms counted, the connection would have held until 19000 ms.
  advanceMs(1001);
  EXPECT_EQ(h.session().tick().code, kSessionLost) << "cut-short frames are no sign of life";
  EXPECT_EQ(codes, (std::vector<int32_t>{kRequestReset}));

  // An undecodable success is logged and reaches the caller as 303.
  h.connect();
  h.client->connectDatabase("db", "", [&](int32_t code, std::string) { codes.push_back(code); });
  // connectDatabase() only queues the request, so a reply scripted now is still in time for the
  // step that sends it.
  h.service.scriptReply(303, {.silent = true});
  const uint64_t seq2 = frameOf(h.step().bytes).seq;
  // Unlike the frames that were cut short, this one is whole and names its request, so it
  // completes the request with an error of its own.
  h.service.injectUndecodable(403, seq2);
  h.pipe.deliver();
  EXPECT_EQ(codes.back(), kReplyNotDecodable);
  EXPECT_EQ(log.count("undecodable body of uri 403, seqid:" + std::to_string(seq2)), 1u);
}

TEST_F(SessionTest, CallbacksDuringAResetQueueIntoFreshContainers) {
  SyncHarness h;
  h.service.setSilent(true);
  h.step();
  // The callback queues a new request while the reset is still running. That request must survive:
  // failing it too would have the reset work on a container that changes under it.
  h.session().enqueueRequest(303, "", [&](uint16_t code, MessageHolder&) {
    callbacks.calls.push_back({"first", code, false});
    h.session().enqueueRequest(305, "", callbacks.make("requeued"), true, 0, 0);
  }, true, 0, 0);
  h.session().reset();
  EXPECT_EQ(callbacks.codesOf("first"), (std::vector<uint16_t>{kRequestReset}));
  EXPECT_EQ(h.session().queuedCountForTest(), 1u);
  EXPECT_TRUE(callbacks.codesOf("requeued").empty());
  EXPECT_EQ(log.count("Request failed, op_id: 303"), 1u);
  // This line belongs to the establish, which was sent as number 0. The 303 was still queued
  // without a number and is logged by its command instead.
  EXPECT_EQ(log.count("request failed, seq_id: 0"), 1u);
}

TEST_F(SessionTest, TheSessionSurvivesBeingDestroyedInsideItsCallbacks) {
  // The callback destroys the client, and the session with it, while the session is still on the
  // call stack. After running a callback, the session must not touch its own members again.
  auto destroying = [](SyncHarness& h) {
    return [&h](uint16_t, MessageHolder&) { h.client.reset(); };
  };
  // A timeout, a reset by silence, a response and an unhandled uri.
  std::vector<std::pair<const char*, std::function<void(SyncHarness&)>>> cases = {
      {"timeout",
       [&](SyncHarness& h) {
         h.service.setSilent(true);
         h.session().enqueueRequest(303, "", destroying(h), true, 1, 0);
         h.step();
         h.step();
         advanceMs(1001);
         h.session().tick();
       }},
      {"response",
       [&](SyncHarness& h) {
         h.connect();
         h.session().enqueueRequest(303, "", destroying(h), true, 0, 0);
         h.step();
       }},
      {"connection lost",
       [&](SyncHarness& h) {
         h.connect();
         h.service.setSilent(true);
         h.session().enqueueRequest(303, "", destroying(h), true, 60, 0);
         h.step();
         // The 10 s of silence end before the 60 s of the request, so the callback runs from the
         // reset and not from a request timeout.
         advanceMs(10001);
         h.session().tick();
       }},
      {"unhandled uri",
       [&](SyncHarness& h) {
         h.connect();
         // The answer keeps the request's sequence number but has a uri the session has no
         // handling for, so the callback is reached through the unknown-uri path.
         h.service.scriptReply(303, {.uri = 404});
         h.session().enqueueRequest(303, "", destroying(h), true, 0, 0);
         h.step();
       }},
  };
  for (auto& [what, run] : cases) {
    SCOPED_TRACE(what);
    SyncHarness h;
    run(h);
    // This also proves that the callback ran, since nothing else in these cases clears the client.
    EXPECT_EQ(h.client, nullptr);
  }
}

}  // namespace
}  // namespace zorva::crdt_client::test
