// The call's data streams go through the first multipath edge client the
// controller runs: classic clients are passed over, and without a
// multipath client every operation answers 2.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "rtc/call/call_manager.h"
#include "rtc/signaling/vos_client2.h"
#include "vos_client2_doubles.h"
#include "vos_controller_fixture.h"

namespace zorva::rtc::call_sink_routing_test {
namespace {

// The client's data-stream half: records what reaches it.
class SinkRoutingStreamsDouble : public VosClient2DataStreams {
 public:
  int publishStream(const DataStreamConfig& config, uint16_t, uint16_t) override {
    calls.push_back("publish " + std::to_string(config.streamId) + " " + config.meta);
    return result;
  }
  int unpublishStream(int32_t streamId) override {
    calls.push_back("unpublish " + std::to_string(streamId));
    return result;
  }
  int sendStreamFrame(int32_t streamId, const DataStreamFrame& frame, uint32_t* sequence) override {
    calls.push_back("send " + std::to_string(streamId));
    lastFrame = &frame;
    lastSequence = sequence;
    return result;
  }
  std::vector<std::string> calls;
  const DataStreamFrame* lastFrame = nullptr;
  uint32_t* lastSequence = nullptr;
  int result = 0;
};

class CallDataStreamSinkRouting : public vos_controller_test::VosControllerFixture {
 protected:
  void TearDown() override {
    onMain([&] {
      controller.reset();
      call2.reset();
    });
    VosControllerFixture::TearDown();
  }

  // A controller on the multipath kind whose first client is a scripted
  // (non-multipath) one and whose later clients are real multipath ones.
  void makeMixed() {
    call2 = std::make_unique<testing_client2::Client2CallDouble>();
    VosController::Hooks h;
    h.makeMultipathClient = [this](int index) -> std::unique_ptr<VosClientInterface> {
      if (index == 0)
        return std::make_unique<vos_script::ScriptedVosClient>(index, &journal, &bank);
      auto streams = std::make_unique<SinkRoutingStreamsDouble>();
      this->streams = streams.get();
      VosClient2::Parts parts;
      parts.dataStreams = std::move(streams);
      return std::make_unique<VosClient2>(*call2, static_cast<uint32_t>(index), nullptr,
                                          std::move(parts));
    };
    h.clientKindSwitch = [] { return true; };
    h.signals = &bank;
    h.transportChanged = &transportChanged;
    controller = std::make_unique<VosController>(port, std::move(h));
    controller->setClientKindFlag(true);
  }

  std::unique_ptr<testing_client2::Client2CallDouble> call2;
  SinkRoutingStreamsDouble* streams = nullptr;
};

TEST_F(CallDataStreamSinkRouting, StreamsGoThroughTheFirstMultipathClient) {
  onMain([&] {
    makeMixed();
    CallDataStreamSink sink([this] { return firstMultipathClient(*controller); });
    DataStreamConfig config;
    config.streamId = 4;
    config.meta = "m";
    DataStreamFrame frame;
    uint32_t sequence = 0;

    // Nothing carries the streams yet, and a classic-kind client does not.
    for (int clients = 0; clients < 2; ++clients) {
      SCOPED_TRACE(clients);
      EXPECT_EQ(2, sink.publish(config));
      EXPECT_EQ(2, sink.unpublish(4));
      EXPECT_EQ(2, sink.send(4, frame, &sequence));
      ASSERT_EQ(clients, controller->createVosClient());
    }

    ASSERT_NE(nullptr, streams);
    ASSERT_EQ(controller->clientAt(1), firstMultipathClient(*controller));
    streams->result = 7;
    EXPECT_EQ(7, sink.publish(config));
    EXPECT_EQ(7, sink.send(4, frame, &sequence));
    EXPECT_EQ(7, sink.unpublish(4));
    EXPECT_EQ(streams->calls, (std::vector<std::string>{"publish 4 m", "send 4", "unpublish 4"}));
    EXPECT_EQ(&frame, streams->lastFrame) << "the frame itself, not a copy";
    EXPECT_EQ(&sequence, streams->lastSequence) << "the stream's own counter";

    // Only a broadcaster publishes; the client says so.
    call2->role = 2;
    EXPECT_EQ(3, sink.publish(config));
    EXPECT_EQ(3u, streams->calls.size());

    // The client going takes the route with it.
    controller->shutDownClient(controller->clientAt(1));
    streams = nullptr;
    EXPECT_EQ(nullptr, firstMultipathClient(*controller));
    EXPECT_EQ(2, sink.send(4, frame, &sequence));
  });
}

TEST_F(CallDataStreamSinkRouting, WithoutALookupEverythingAnswersTwo) {
  CallDataStreamSink sink({});
  DataStreamFrame frame;
  uint32_t sequence = 0;
  EXPECT_EQ(2, sink.publish(DataStreamConfig{}));
  EXPECT_EQ(2, sink.unpublish(0));
  EXPECT_EQ(2, sink.send(0, frame, &sequence));
}

}  // namespace
}  // namespace zorva::rtc::call_sink_routing_test
