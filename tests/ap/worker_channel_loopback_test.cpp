// The worker manager channel end to end: its allocate request goes through a
// real access-point client to the fake access point over loopback UDP, and
// the link it opens reaches a loopback worker that speaks the command-packet
// framing. Timers (back-off, silence watch) run on the virtual clock.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ap/worker_manager_channel.h"
#include "ap/worker_manager_messages.h"
#include "worker_loopback_support.h"
#include "fakes/service_log_capture.h"

namespace zorva::ap {
namespace {

using testing::workerCommandFrame;
using zorva::testing::PacketServer;

std::string allocateJson(uint32_t code, const std::string& servers) {
  return "{\"code\":" + std::to_string(code) +
         ",\"appTicket\":\"TICKET-SECRET-1\",\"workerToken\":\"TOKEN-SECRET-2\",\"servers\":[" +
         servers + "]}";
}

std::string workerJson(const std::string& ip, uint16_t port) {
  return "{\"address\":\"" + ip + "\",\"tcp\":" + std::to_string(port) + ",\"tcps\":0}";
}

class WorkerChannelLoopbackTest : public testing::WorkerLoopbackFixture {
 protected:
  void SetUp() override {
    WorkerLoopbackFixture::SetUp();
    // The worker answers each command with a "pong" that names it.
    worker_ = makeCommandWorker([](const WorkerCommandPacket& in) {
      return std::vector<std::string>{"{\"command\":\"pong\",\"echo\":" +
                                      std::to_string(in.json.size()) + "}"};
    });
    onMain([&] { build(); });
  }
  void releaseUsers() override { channel_.reset(); }

  void build() {
    WorkerChannelEnvironment env = loopbackWorkerEnvironment();
    WorkerChannelCallbacks cb;
    cb.onConnected = [this](WorkerManagerChannel*) { ++connected_; };
    cb.onCommand = [this](WorkerManagerChannel*, const std::string& command,
                          const std::string& json) { commands_.emplace_back(command, json); };
    cb.onStatus = [this](WorkerManagerChannel*, int code) { statuses_.push_back(code); };
    cb.onWorkersReady = [this](WorkerManagerChannel*, int code) { ready_.push_back(code); };
    WorkerCallContext context;
    context.callId = "call-1";
    channel_ = std::make_unique<WorkerManagerChannel>(std::move(context), std::move(cb), 5000,
                                                      false, std::move(env));
  }

  // Reset, configure and ask; 0 when accepted.
  int request(const std::string& body = "{\"command\":\"allocate\"}") {
    int rc = -99;
    onMain([&] {
      channel_->reset();
      channel_->setConfig(WorkerChannelConfig{});
      rc = channel_->requestWorkers(kWorkerManagerServiceName, body);
    });
    return rc;
  }
  size_t allocateRequests() const { return ap_.inner(kWorkerManagerApRequestUri).size(); }

  zorva::testing::ServiceLogCapture serviceLogs_;
  std::unique_ptr<PacketServer> worker_;
  std::unique_ptr<WorkerManagerChannel> channel_;
  int connected_ = 0;
  std::vector<std::pair<std::string, std::string>> commands_;
  std::vector<int> statuses_;
  std::vector<int> ready_;
};

TEST_F(WorkerChannelLoopbackTest, AllocatesConnectsAndExchangesCommands) {
  scriptAllocate(allocateJson(200, workerJson("127.0.0.1", worker_->tcpPort())));
  ASSERT_EQ(0, request("{\"command\":\"allocate\",\"sid\":\"s-1\"}"));
  ASSERT_TRUE(waitOnMain([&] { return connected_ == 1; }));

  // What reached the access point: the service name and the request text.
  const auto inner = ap_.inner(kWorkerManagerApRequestUri);
  ASSERT_GE(inner.size(), 1u);
  ::commons::unpacker up(inner[0].body.data(), inner[0].body.size());
  uint16_t service = 0, uri = 0;
  ASSERT_TRUE(up.readHeader(service, uri));
  WorkerManagerApRequest sent;
  sent.unmarshall(up);
  EXPECT_EQ(kWorkerManagerServiceName, sent.serviceName);
  EXPECT_NE(std::string::npos, sent.request.find("\"sid\":\"s-1\"")) << sent.request;

  onMain([&] {
    EXPECT_EQ(4, channel_->state());
    EXPECT_EQ("127.0.0.1:" + std::to_string(worker_->tcpPort()),
              ip::addressToString(channel_->getCurrentServerAddress()));
    EXPECT_GE(channel_->sendCommand("{\"command\":\"ping\",\"sid\":\"s-1\"}"), 0);
  });
  ASSERT_TRUE(waitOnMain([&] { return commands_.size() == 1; }));
  const auto packets = worker_->packets();
  ASSERT_EQ(1u, packets.size());
  EXPECT_EQ(workerCommandFrame("{\"command\":\"ping\",\"sid\":\"s-1\"}"), packets[0].frame);
  onMain([&] {
    EXPECT_EQ("pong", commands_[0].first);
    EXPECT_NE(std::string::npos, commands_[0].second.find("\"echo\":")) << commands_[0].second;
    EXPECT_EQ(std::vector<int>{0}, ready_);
  });

  // Two frames in one write are both taken; one without "command" says 7.
  std::vector<uint8_t> two = workerCommandFrame("{\"command\":\"a\"}");
  const std::vector<uint8_t> second = workerCommandFrame("{\"command\":\"b\"}");
  two.insert(two.end(), second.begin(), second.end());
  ASSERT_TRUE(worker_->injectTcp(worker_->lastConnection(), two));
  ASSERT_TRUE(waitOnMain([&] { return commands_.size() == 3; }));
  ASSERT_TRUE(worker_->injectTcp(worker_->lastConnection(), workerCommandFrame("{\"x\":1}")));
  ASSERT_TRUE(settleUntil([&] { return !statuses_.empty(); }));
  onMain([&] {
    EXPECT_EQ("a", commands_[1].first);
    EXPECT_EQ("b", commands_[2].first);
    EXPECT_EQ(std::vector<int>{7}, statuses_);
  });

  // The answer was logged, its secrets masked.
  EXPECT_GE(serviceLogs_.count("onGetWorkerManagerRes return with ok"), 1);
  for (const std::string& line : serviceLogs_.lines()) {
    EXPECT_EQ(std::string::npos, line.find("TICKET-SECRET-1")) << line;
    EXPECT_EQ(std::string::npos, line.find("TOKEN-SECRET-2")) << line;
  }
}

TEST_F(WorkerChannelLoopbackTest, BlackListedWorkerIsSkippedAndASilentOneDroppedAtTheLimit) {
  // The first worker's address is black-listed: the channel goes to the
  // second, the one that listens.
  onMain([&] { channel_->serverList().addToBlackList("127.0.0.2"); });
  scriptAllocate(allocateJson(
      200, workerJson("127.0.0.2", 9) + "," + workerJson("127.0.0.1", worker_->tcpPort())));
  ASSERT_EQ(0, request());
  ASSERT_TRUE(waitOnMain([&] { return connected_ == 1; }));
  EXPECT_TRUE(worker_->waitForConnections(1));
  onMain([&] {
    EXPECT_EQ(2u, channel_->serverList().size());
    EXPECT_EQ(1u, channel_->serverList().inUseCount());
  });

  // The worker says nothing. The watch runs every 2000 ms from the connect
  // and drops the worker at the first run 5000 ms or more after it was
  // chosen: at 6000.
  xpal_vclock_advance(5999);
  onMain([&] {
    EXPECT_EQ(1u, channel_->serverList().inUseCount());
    EXPECT_TRUE(statuses_.empty());
  });
  xpal_vclock_advance(1);
  ASSERT_TRUE(settleUntil([&] { return !statuses_.empty(); }));
  onMain([&] {
    EXPECT_EQ(0u, channel_->serverList().inUseCount());
    EXPECT_EQ(std::vector<int>{5}, statuses_);
  });

  // A worker that answered is not dropped: its frames renew it.
  statuses_.clear();
  ASSERT_EQ(0, request());
  ASSERT_TRUE(waitOnMain([&] { return connected_ == 2; }));
  for (int i = 0; i < 4; ++i) {
    onMain([&] { channel_->sendCommand("{\"command\":\"ping\"}"); });
    ASSERT_TRUE(waitOnMain([&] { return commands_.size() == static_cast<size_t>(i + 1); }));
    xpal_vclock_advance(2000);
  }
  onMain([&] {
    EXPECT_EQ(1u, channel_->serverList().inUseCount());
    EXPECT_TRUE(statuses_.empty());
  });
}

TEST_F(WorkerChannelLoopbackTest, RefusalsBackOffUntilTheDeadlineAndSuccessClearsIt) {
  scriptAllocate(allocateJson(429, ""));
  uint64_t expectedBackoff = 4000;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const size_t before = allocateRequests();
    if (round == 0) {
      ASSERT_EQ(0, request());
    } else {
      // Asked during the back-off: held until it ends, not a moment before.
      ASSERT_EQ(0, request());
      xpal_vclock_advance(expectedBackoff / 2 - 1);
      EXPECT_EQ(before, allocateRequests());
      onMain([&] { EXPECT_EQ(1, channel_->state()); });
      xpal_vclock_advance(1);
    }
    ASSERT_TRUE(zorva::testing::waitFor([&] { return allocateRequests() > before; }));
    ASSERT_TRUE(waitOnMain([&] { return channel_->state() == 3; }));
    onMain([&] {
      EXPECT_EQ(round == 0 ? 4000u : expectedBackoff, channel_->throttle().backoffMs());
      EXPECT_EQ(xpal_tick_now() + channel_->throttle().backoffMs(),
                channel_->throttle().nextAllowedMs());
      // Stop the client before its own retry timer can fire.
      channel_->reset();
    });
    if (round > 0)
      expectedBackoff *= 2;
    else
      expectedBackoff = 8000;
  }
  ASSERT_TRUE(settleUntil([&] { return !statuses_.empty(); }));
  onMain([&] { EXPECT_EQ(13, statuses_.back()); });
  EXPECT_TRUE(worker_->connectionsAccepted() == 0);

  // The back-off is now 16000 ms. A request made at once waits it out.
  scriptAllocate(allocateJson(200, workerJson("127.0.0.1", worker_->tcpPort())));
  const size_t before = allocateRequests();
  ASSERT_EQ(0, request());
  uint64_t waitMs = 0;
  onMain([&] { waitMs = channel_->throttle().nextAllowedMs() - xpal_tick_now(); });
  EXPECT_EQ(16000u, waitMs);
  xpal_vclock_advance(waitMs - 1);
  EXPECT_EQ(before, allocateRequests());
  xpal_vclock_advance(1);
  ASSERT_TRUE(waitOnMain([&] { return connected_ == 1; }));
  onMain([&] {
    EXPECT_EQ(0u, channel_->throttle().backoffMs());
    EXPECT_EQ(0u, channel_->throttle().nextAllowedMs());
  });
}

}  // namespace
}  // namespace zorva::ap
