// The dispatcher's events: every reporter, in set order (by address),
// synchronously, and none keeps the event once report returns.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fakes/recording_event_reporter.h"
#include "service/globals/rtc_event_report_dispatcher.h"

namespace zorva::rtc {
namespace {

// An event that knows when it is gone and whose text lives on the heap, so
// a reporter that kept a pointer into it would read freed memory.
class ProbeEvent : public IEvent {
 public:
  ProbeEvent(bool* destroyed, std::string text) : destroyed_(destroyed), text_(std::move(text)) {}
  ~ProbeEvent() override { *destroyed_ = true; }
  int32_t eventId() const override { return 77; }
  const char* eventName() const override { return "Probe"; }
  void visitFields(IEventFieldVisitor& v) const override {
    v.onInt("neg", -5);
    v.onUint("big", 1ull << 63);
    v.onText("text", text_);
    v.onTextList("list", {"a", "b"});
  }

 private:
  bool* destroyed_;
  std::string text_;
};

// Notes its name in a shared journal when reported to.
class JournalReporter : public IEventReporter {
 public:
  JournalReporter(std::string name, std::vector<std::string>* journal)
      : name_(std::move(name)), journal_(journal) {}
  void Report(const IEvent* e) override { journal_->push_back(name_ + ":" + e->eventName()); }

 private:
  std::string name_;
  std::vector<std::string>* journal_;
};

TEST(RtcEventDispatchTest, ReportersInOrderAndSynchronously) {
  RtcEventReportDispatcher d;
  std::vector<std::string> journal;
  auto b = std::make_shared<JournalReporter>("b", &journal);
  auto a = std::make_shared<JournalReporter>("a", &journal);
  d.addReporter(b);
  d.addReporter(a);
  const std::vector<std::string> expected =
      std::less<const IEventReporter*>()(a.get(), b.get())
          ? std::vector<std::string>{"a:Probe", "b:Probe"}
          : std::vector<std::string>{"b:Probe", "a:Probe"};
  bool destroyed = false;
  {
    ProbeEvent e(&destroyed, "x");
    d.report(&e);
    // Everything happened before report returned.
    EXPECT_EQ(expected, journal);
  }
  EXPECT_TRUE(destroyed);
}

TEST(RtcEventDispatchTest, TheRecordingReporterKeepsCopiesOnly) {
  RtcEventReportDispatcher d;
  auto recorder = std::make_shared<::zorva::testing::RecordingEventReporter>();
  d.addReporter(recorder);
  bool destroyed = false;
  {
    auto e = std::make_unique<ProbeEvent>(&destroyed, std::string(64, 'q'));
    d.report(e.get());
  }
  ASSERT_TRUE(destroyed);
  ASSERT_EQ(1u, recorder->events.size());
  const ::zorva::testing::RecordedEvent& r = recorder->events[0];
  EXPECT_EQ(77, r.id);
  EXPECT_EQ("Probe", r.name);
  EXPECT_EQ(-5, r.num("neg"));
  EXPECT_EQ("9223372036854775808", r.text("big"));
  EXPECT_EQ(std::string(64, 'q'), r.text("text"));
  EXPECT_EQ("a|b", r.text("list"));
}

}  // namespace
}  // namespace zorva::rtc
