// The audio stream callback: publishing reports step the publish state
// before the observers hear of them; volume indications and their log.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "rtc/local_user/local_user_observer_bridge.h"
#include "rtc/local_user/publish_state_manager.h"
#include "tracer/api_logger.h"

namespace zorva::rtc::local_user_observer_bridge_test {

// One log for the manager and the observers, so their order shows.
std::vector<std::string>* gOrder = nullptr;

// Each override writes one line that starts with the observer's name to gOrder, the log the
// manager's callback writes to as well, so a position in it tells who was called first. gOrder has
// to point at a log before a callback arrives; SetUp sees to that.
struct OrderObserver : ILocalUserObserver {
  explicit OrderObserver(std::string n) : name(std::move(n)) {}
  void onAudioTrackPublishStart(zorva_refptr<ILocalAudioTrack>) override { gOrder->push_back(name + " start"); }
  void onAudioTrackPublishSuccess(zorva_refptr<ILocalAudioTrack>) override { gOrder->push_back(name + " success"); }
  void onAudioTrackUnpublished(zorva_refptr<ILocalAudioTrack>) override { gOrder->push_back(name + " unpublished"); }
  void onLocalAudioTrackStateChanged(zorva_refptr<ILocalAudioTrack>, int error) override {
    gOrder->push_back(name + " failed " + std::to_string(error));
  }
  void onAudioVolumeIndication(const AudioVolumeInfo* speakers, unsigned int count, int total) override {
    std::string text = name + " volume " + std::to_string(count) + "/" + std::to_string(total);
    for (unsigned int i = 0; i < count; ++i) text += " " + std::string(speakers[i].userId);
    gOrder->push_back(text);
  }
  void onUserInfoUpdated(const char* userId, int message, bool mute) override {
    gOrder->push_back(name + " info " + userId + " " + std::to_string(message) + (mute ? " muted" : ""));
  }
  void onAudioMetadataReceived(const char* userId, const char* data, size_t length) override {
    // Building the string from data and length keeps zero bytes inside the metadata; from data
    // alone it would end at the first one.
    gOrder->push_back(name + " metadata " + userId + " " + std::string(data, length));
  }
  std::string name;
};

struct LineSink : tracer::IApiLogLineSink {
  void writeApiLine(int, const std::string& line) override { lines.push_back(line); }
  std::vector<std::string> lines;
};

class LocalUserObserverBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    gOrder = &order_;
    // The manager starts in state 0, which is why the first step in these tests reads "manager
    // 0>2".
    manager_ = std::make_shared<PublishStateManager>(
        nullptr, 0,
        [this](int32_t from, int32_t to, int32_t) {
          order_.push_back("manager " + std::to_string(from) + ">" + std::to_string(to));
        },
        nullptr);
    observers_->add(&a_);
    observers_->add(&b_);
  }
  void TearDown() override { gOrder = nullptr; }

  std::vector<std::string> order_;
  std::shared_ptr<LocalUserObserverSet> observers_ = std::make_shared<LocalUserObserverSet>();
  std::shared_ptr<PublishStateManager> manager_;
  // Built from observers_, which therefore has to be declared above it. The lambda looks manager_
  // up when it is called, because manager_ is still null while the members are constructed and is
  // filled only in SetUp.
  AudioStreamCallback bridge_{observers_, [this] { return manager_; }};
  OrderObserver a_{"a"};
  OrderObserver b_{"b"};
};

// One manager lives through all rows, so each row starts in the state the row before left: 0>2,
// 2>3, 3>1, and then a failure that moves nothing. Moving a row changes the transitions the others
// expect.
TEST_F(LocalUserObserverBridge, PublishingReportsStepTheManagerBeforeEveryObserver) {
  struct Case {
    const char* name;
    void (*report)(AudioStreamCallback&);
    std::string manager;  // "" when the step reports nothing
    std::string event;
  };
  const std::vector<Case> cases = {
      {"start", [](AudioStreamCallback& c) { c.onAudioTrackPublishStart(nullptr); }, "manager 0>2", "start"},
      {"success", [](AudioStreamCallback& c) { c.onAudioTrackPublishSuccess(nullptr); }, "manager 2>3", "success"},
      {"unpublished", [](AudioStreamCallback& c) { c.onAudioTrackUnpublished(nullptr); }, "manager 3>1",
       "unpublished"},
      {"failed", [](AudioStreamCallback& c) { c.onLocalAudioTrackStateChanged(nullptr, 5); }, "", "failed 5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    order_.clear();
    c.report(bridge_);
    std::vector<std::string> expected;
    if (!c.manager.empty()) expected.push_back(c.manager);
    // Two observers plus the manager's line if there is one: 1 + 2 = 3 entries for start, 0 + 2 =
    // 2 for failed. It asserts, so a short log ends the test before order_[0] or the iterator
    // offset below reads past the end.
    ASSERT_EQ(expected.size() + 2, order_.size());
    if (!c.manager.empty()) {
      EXPECT_EQ(c.manager, order_[0]);
    }
    // Both observers, once each, after the manager (set order is free).
    std::vector<std::string> heard(order_.begin() + static_cast<long>(expected.size()), order_.end());
    std::sort(heard.begin(), heard.end());
    EXPECT_EQ((std::vector<std::string>{"a " + c.event, "b " + c.event}), heard);
  }
}

TEST_F(LocalUserObserverBridge, EnableReportsReachOnlyTheManager) {
  bridge_.onAudioTrackFirstEnabled();
  bridge_.onAudioTrackAllDisabled();
  // Comparing the whole log also proves silence: a line from a or b would make it longer. The
  // second report starts from state 2, where the first one left the manager.
  EXPECT_EQ((std::vector<std::string>{"manager 0>2", "manager 2>1"}), order_);
}

TEST_F(LocalUserObserverBridge, TextsAreCopiedBeforeTheObserversAreCalled) {
  observers_->remove(&b_);
  {
    std::string user = "carol";
    std::string meta("m\0x", 3);
    bridge_.onUserInfoUpdated(user, 0, true);
    bridge_.onAudioMetadataReceived(user, meta);
  }
  // 20 is the 17 characters up to and including the space after carol, plus the 3 metadata bytes;
  // the literal needs a length because of the zero byte.
  EXPECT_EQ((std::vector<std::string>{"a info carol 0 muted", std::string("a metadata carol m\0x", 20)}), order_);
}

TEST_F(LocalUserObserverBridge, VolumeIndicationsCountEntriesAndThinTheLog) {
  observers_->remove(&b_);
  // The count is shared by all callbacks rather than kept per bridge, so indications from an
  // earlier test would shift the 20, 21 and 22 below.
  AudioStreamCallback::resetVolumeIndicationCountForTest();
  LineSink sink;
  tracer::ApiLogger::setLineSinkForTest(&sink);
  std::vector<AudioVolumeInformationWithUserId> local(2);
  local[0].userId = "me";
  local[0].info.volume = 9;
  local[0].isLocal = true;
  local[1].userId = "bob";
  local[1].info.volume = 3;
  // The stream manager's count (7) is not what observers get.
  bridge_.onAudioVolumeIndication(local, 7, 40);
  EXPECT_EQ("a volume 2/40 me bob", order_.back());
  ASSERT_EQ(1u, sink.lines.size());
  EXPECT_NE(std::string::npos, sink.lines[0].find("local speaker: {userId: me, volume: 9}{userId: bob, volume: 3}"));
  std::vector<AudioVolumeInformationWithUserId> remote(1);
  remote[0].userId = "bob";
  for (int i = 2; i <= 20; ++i) bridge_.onAudioVolumeIndication(remote, 1, 1);
  EXPECT_EQ(20u, sink.lines.size());
  EXPECT_NE(std::string::npos, sink.lines[19].find("remote speaker: {userId: bob, volume: 0}"));
  bridge_.onAudioVolumeIndication(remote, 1, 1);  // the 21st
  ASSERT_EQ(21u, sink.lines.size());
  EXPECT_NE(std::string::npos, sink.lines[20].find("... (ignore to avoid too many logs)"));
  bridge_.onAudioVolumeIndication(remote, 1, 1);  // the 22nd: no line
  bridge_.onAudioVolumeIndication({}, 0, 0);      // empty: delivered, not counted
  EXPECT_EQ(21u, sink.lines.size());
  EXPECT_EQ("a volume 0/0", order_.back());
  // 1 + 19 + 1 + 1 = 22 indications with entries; the empty one at the end reached the observer
  // but left the count alone.
  EXPECT_EQ(22u, AudioStreamCallback::volumeIndicationCount());
  tracer::ApiLogger::setLineSinkForTest(nullptr);
}

TEST_F(LocalUserObserverBridge, AnEmptySetOnlyStepsTheManager) {
  // Passing null takes out every observer: SetUp added a and b, yet neither shows up in the
  // expected log.
  observers_->remove(nullptr);
  bridge_.onAudioTrackPublishStart(nullptr);
  bridge_.onAudioVolumeIndication({}, 0, 0);
  EXPECT_EQ((std::vector<std::string>{"manager 0>2"}), order_);
}

}  // namespace zorva::rtc::local_user_observer_bridge_test
