// The process's extension control: its lifetime, the log and observer
// paths, provider registration and the two main-queue questions.

#include "service/extension_control.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "extension_test_support.h"
#include "service_test_support.h"

namespace zorva::rtc {
namespace {

using testing::FakeProvider;

// Tests the control that the process shares, reached through static create, Get and release calls
// or as a plain pointer from getZorvaExtensionControl. The recorder flattens a provider event into
// one "provider|extension|key|value" string, so whole sequences compare in one step, and its hook
// lets a test act from inside the callback. One fixture installs a provider registry, another
// supplies a main queue, and the last test uses neither. Because the control outlives a test's own
// reference, it is released in a teardown or in the test body.
class ExtensionRecorder : public testing::Counted<IExtensionObserver> {
 public:
  void onExtensionEvent(const char* provider, const char* extension, const char* key,
                        const char* value) override {
    // Appending a null C string would be undefined behaviour, so events sent with a null extension
    // or value have to arrive here as empty strings.
    events.push_back(std::string(provider) + "|" + extension + "|" + key + "|" + value);
    // Runs after the event is stored, so a hook that releases the control still leaves its event
    // on record.
    if (onEvent) onEvent();
  }
  std::vector<std::string> events;
  std::function<void()> onEvent;
};

class ExtensionControlTest : public testing::ExtensionFixture {};

TEST_F(ExtensionControlTest, TheProcessHoldsAtMostOneControlUntilItIsReleased) {
  EXPECT_EQ(nullptr, getZorvaExtensionControl());
  auto control = ExtensionControlImpl::create();
  EXPECT_EQ(control, ExtensionControlImpl::create());
  EXPECT_EQ(control.get(), getZorvaExtensionControl());
  ExtensionControlImpl::release();
  // The local reference still keeps the old object alive here; release ends the process's hold,
  // and that alone makes both lookups return null.
  EXPECT_EQ(nullptr, getZorvaExtensionControl());
  EXPECT_EQ(nullptr, ExtensionControlImpl::Get());
  // A new control after a release is a new object with no observers.
  auto again = ExtensionControlImpl::create();
  EXPECT_EQ(0, again->observers()->count());
}

TEST_F(ExtensionControlTest, LogWritesTaggedLinesAndRefusesEmptyMessages) {
  testing::ServiceLogCapture log;
  auto control = ExtensionControlImpl::create();
  EXPECT_EQ(0, control->log(base::kLogInfo, "hello from a filter"));
  EXPECT_EQ(-2, control->log(base::kLogInfo, ""));
  EXPECT_EQ(-2, control->log(base::kLogInfo, nullptr));
  EXPECT_EQ(1, log.count("[Extension]: hello from a filter"));
  EXPECT_EQ(2, log.count("ExtensionControlImpl::log: invalid parameters"));
  EXPECT_EQ(-4, control->reservedOperation("x", nullptr, 0));
}

TEST_F(ExtensionControlTest, ProviderEventsReachEveryObserver) {
  auto control = ExtensionControlImpl::create();
  zorva_refptr<ExtensionRecorder> a(new ExtensionRecorder()), b(new ExtensionRecorder());
  control->observers()->add(a.get());
  control->observers()->add(b.get());
  // Extension and value may be null: this call is delivered as "prov||k|". Provider and key are
  // required, as the refusals below show.
  EXPECT_EQ(0, control->notifyProviderObserver("prov", nullptr, "k", nullptr));
  EXPECT_EQ(0, control->notifyProviderObserver("prov", "ext", "k", "v"));
  EXPECT_EQ(a->events, (std::vector<std::string>{"prov||k|", "prov|ext|k|v"}));
  EXPECT_EQ(b->events, a->events);

  testing::ServiceLogCapture log;
  EXPECT_EQ(-2, control->notifyProviderObserver("prov", "ext", "", "v"));
  EXPECT_EQ(-2, control->notifyProviderObserver(nullptr, "ext", "k", "v"));
  // Still the two earlier events: a refused notification reaches no observer.
  EXPECT_EQ(2u, a->events.size());
  EXPECT_EQ(2, log.count("ExtensionProviderManager::notifyProviderObserver: invalid parameters"));
}

TEST_F(ExtensionControlTest, AnObserverMayReleaseTheControlFromItsCallback) {
  auto control = ExtensionControlImpl::create();
  // Taken before the reset so that the notification runs through an object to which the test holds
  // no reference.
  IExtensionControl* plain = control.get();
  control.reset();  // only the process holds it now
  zorva_refptr<ExtensionRecorder> a(new ExtensionRecorder()), b(new ExtensionRecorder());
  a->onEvent = [] { ExtensionControlImpl::release(); };
  b->onEvent = [] { ExtensionControlImpl::release(); };
  ExtensionControlImpl::Get()->observers()->add(a.get());
  ExtensionControlImpl::Get()->observers()->add(b.get());
  // The first callback releases the control in mid-notification, yet the object must last until b
  // is called and 0 is returned. The release from b finds the control already gone and has to
  // accept that.
  EXPECT_EQ(0, plain->notifyProviderObserver("p", "e", "k", "v"));
  EXPECT_EQ(1u, a->events.size());
  EXPECT_EQ(1u, b->events.size());
  EXPECT_EQ(nullptr, getZorvaExtensionControl());
}

TEST_F(ExtensionControlTest, RegisterProviderChecksItsArgumentsAndTheRegistry) {
  testing::ServiceLogCapture log;
  auto control = ExtensionControlImpl::create();
  zorva_refptr<FakeProvider> p1(new FakeProvider({{10001, "x"}}));
  zorva_refptr<FakeProvider> p2(new FakeProvider({{10001, "x"}}));
  EXPECT_EQ(0, control->registerProvider("same", p1.get()));
  EXPECT_EQ(-19, control->registerProvider("same", p2.get()));
  EXPECT_EQ(-2, control->registerProvider("", p1.get()));
  EXPECT_EQ(-2, control->registerProvider(nullptr, p1.get()));
  EXPECT_EQ(-2, control->registerProvider("n", nullptr));
  // Five matches for five calls: the accepted registration is logged as well as the four refused
  // ones.
  EXPECT_EQ(5, log.count("ExtensionControlImpl::registerProvider"));
  EXPECT_EQ(control.get(), p1->control);

  // With valid arguments but no installed registry the result is -8, distinct from -2 for bad
  // arguments and -19 for a taken name.
  ExtensionProviderRegistry::install(nullptr);
  EXPECT_EQ(-8, control->registerProvider("late", p2.get()));
  EXPECT_EQ(1, p2->refs());
  ExtensionProviderRegistry::install(&registry_);
}

TEST_F(ExtensionControlTest, ReleaseTellsProvidersBeforeTheControlGoesAway) {
  auto control = ExtensionControlImpl::create();
  zorva_refptr<FakeProvider> provider(new FakeProvider({{10001, "x"}}));
  ASSERT_EQ(0, control->registerProvider("p", provider.get()));
  control.reset();
  ExtensionControlImpl::release();
  EXPECT_EQ(provider->controlsSeen,
            (std::vector<IExtensionControl*>{provider->controlsSeen[0], nullptr}));
  // The comparison above takes its first element from the recorded list itself, so this check is
  // what proves that a real control came before the null.
  EXPECT_NE(nullptr, provider->controlsSeen[0]);
}

class ExtensionControlQueueTest : public testing::MainQueueFixture {
 protected:
  void TearDown() override {
    // Goes first, so the control is released while the main queue fixture is still set up.
    ExtensionControlImpl::release();
    MainQueueFixture::TearDown();
  }
};

TEST_F(ExtensionControlQueueTest, CapabilitiesAreAnsweredOnTheMainQueue) {
  auto control = ExtensionControlImpl::create();
  ExtensionCapabilities caps{1, 1};
  control->getCapabilities(caps);  // from the test thread: waits for the main queue
  EXPECT_EQ(1, caps.first);
  EXPECT_EQ(0, caps.second);
  EXPECT_EQ(0, control->recycleVideoCache());

  // On the main queue itself the answer comes inline instead of waiting for
  // itself.
  ExtensionCapabilities inlineCaps{0, 9};
  // Starts at a value other than the expected 0, so the check fails if the lambda did not run.
  int recycled = -1;
  onMain([&] {
    control->getCapabilities(inlineCaps);
    recycled = control->recycleVideoCache();
  });
  EXPECT_EQ(1, inlineCaps.first);
  EXPECT_EQ(0, inlineCaps.second);
  EXPECT_EQ(0, recycled);
}

// The 7s are markers that must survive, since getCapabilities has no return value to report
// failure with. For recycleVideoCache any negative result will do.
TEST(ExtensionControlWithoutMainQueue, QuestionsFailWithoutTheMainLoop) {
  auto control = ExtensionControlImpl::create();
  ExtensionCapabilities caps{7, 7};
  control->getCapabilities(caps);
  EXPECT_EQ(7, caps.first);  // nothing ran
  EXPECT_LT(control->recycleVideoCache(), 0);
  // No fixture cleans up here, and a leftover control would break a later test that expects to
  // start with none.
  ExtensionControlImpl::release();
}

}  // namespace
}  // namespace zorva::rtc
