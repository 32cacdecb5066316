/*
 * Drives a NameResolver through whole requests and checks who hears about them, and in which
 * order. Calls on the resolver go through onMain(), which runs a step on the main queue and waits
 * for it, while answers arrive later and are awaited with waitFor(). Callbacks and observers write
 * to one shared Journal, so a single list shows their order. Everything inside one onMain() block
 * belongs to one queue turn, so a test can cancel, complete or destroy there before an answer is
 * handled.
 */
#include "commons/name_resolver.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <vector>

#include "base/xpal_wrappers.h"
#include "fakes/packet_server.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"
#include "xpal/xpal_socket.h"

namespace zorva::commons {
namespace {

using zorva::testing::waitFor;
using Addresses = std::vector<std::string>;

// Everything an observer or a callback saw, as text lines.
struct Journal {
  // Lines are added on the main queue while the test thread polls the size. The mutex is mutable
  // so that the const readers can take it.
  mutable std::mutex mu;
  std::vector<std::string> lines;
  void add(std::string line) {
    std::lock_guard<std::mutex> lk(mu);
    lines.push_back(std::move(line));
  }
  std::vector<std::string> get() const {
    std::lock_guard<std::mutex> lk(mu);
    // The result is a copy made under the lock, so a test can search it while further lines are
    // added.
    return lines;
  }
  size_t size() const {
    std::lock_guard<std::mutex> lk(mu);
    return lines.size();
  }
};

std::string join(const Addresses& a) {
  std::string out;
  // The comma goes in front of a text once something is there: two addresses give "a,b", and an
  // empty list gives "", which the journal shows as "[]".
  for (const auto& s : a) out += (out.empty() ? "" : ",") + s;
  return out;
}

class RecordingObserver : public NameResolverObserver {
 public:
  // The journal is held by reference and has to outlive the observer.
  RecordingObserver(Journal& j, std::string name) : journal_(j), name_(std::move(name)) {}
  void onResolveStarted(uint32_t id, const std::string& host) override {
    journal_.add(name_ + " start " + std::to_string(id) + " " + host);
  }
  void onResolveFinished(uint32_t id, int result, const Addresses& addresses) override {
    journal_.add(name_ + " end " + std::to_string(id) + " " + std::to_string(result) + " [" +
                 join(addresses) + "]");
  }
  void onEvent(int64_t a, int64_t b) override {
    journal_.add(name_ + " event " + std::to_string(a) + " " + std::to_string(b));
  }

 private:
  Journal& journal_;
  std::string name_;
};

class NameResolverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The virtual clock is switched on before the main queue is taken and switched off after it is
    // given back in TearDown.
    xpal_vclock_enable(1000, 1700000000000);
    ASSERT_GT(xpal_main_get(), 0);
    main_ = xpal_mpq_main();
    onMain([&] { resolver_.reset(new NameResolver()); });
  }
  void TearDown() override {
    onMain([&] {
      // The registrations end before the resolver they belong to. The tests that destroy the
      // resolver themselves keep the same order, and then both lines find nothing left to do.
      registrations_.clear();
      resolver_.reset();
    });
    // Work still queued is run off while the main queue is held, before the put below gives it up.
    xpal_vclock_run_until_idle();
    xpal_main_put();
    xpal_vclock_disable();
  }
  void onMain(const std::function<void()>& fn) {
    // The steps capture locals of the test by reference and fill in results such as an id, so this
    // call must not return before fn has run.
    base::callOnQueue(main_, 0, "test", [&](uint64_t, void*) { fn(); });
  }
  // A callback that writes "cb <tag> <result> [addresses]" to the journal.
  INameResolver::Callback callback(const std::string& tag) {
    // The tag is captured by copy because the callback runs after this function has returned.
    return [this, tag](int result, const Addresses& a) {
      journal_.add("cb " + tag + " " + std::to_string(result) + " [" + join(a) + "]");
    };
  }
  uint32_t resolve(const std::string& host, int type = INameResolver::kStream,
                   const std::string& tag = "") {
    uint32_t id = 0;
    onMain([&] {
      // Without a tag the host name labels the callback's line, as in "cb no-such-host.invalid 0
      // []".
      id = resolver_->resolve(callback(tag.empty() ? host : tag), main_, host, nullptr, AF_INET,
                              type, 0, 0);
    });
    return id;
  }
  std::shared_ptr<RecordingObserver> observe(const std::string& name) {
    auto o = std::make_shared<RecordingObserver>(journal_, name);
    // Only the handle is stored here. The caller must keep the returned pointer, because the
    // resolver does not keep an observer alive and the registration ends with it.
    onMain([&] { registrations_.push_back(resolver_->addObserver(o)); });
    EXPECT_NE(nullptr, registrations_.back());
    return o;
  }
  bool hasRequest(uint32_t id) {
    bool has = false;
    onMain([&] { has = resolver_->hasRequest(id); });
    return has;
  }

  int main_ = 0;
  Journal journal_;
  base::XpalRefPtr<NameResolver> resolver_;
  std::list<std::unique_ptr<ScopedRegistration>> registrations_;
};

TEST_F(NameResolverTest, ResolvesLocalhostWithConsecutiveIdsAndTellsObservers) {
  auto observer = observe("o");
  uint32_t a = 0;
  uint32_t b = 0;
  // Both started in one queue turn, so neither can finish before the checks.
  onMain([&] {
    a = resolver_->resolve(callback("a"), main_, "localhost", nullptr, AF_INET,
                           INameResolver::kStream, 0, 0);
    b = resolver_->resolve(callback("b"), main_, "localhost", nullptr, AF_INET,
                           INameResolver::kDatagram, 0, 0);
    EXPECT_TRUE(resolver_->hasRequest(a));
    EXPECT_TRUE(resolver_->hasRequest(b));
  });
  EXPECT_EQ(1u, a);
  EXPECT_EQ(2u, b);
  // Six lines are two starts plus a callback line and an end line for each of the two requests.
  ASSERT_TRUE(waitFor([&] { return journal_.size() == 6; }));
  auto lines = journal_.get();
  EXPECT_EQ("o start 1 localhost", lines[0]);
  EXPECT_EQ("o start 2 localhost", lines[1]);
  // Each completion: the callback, then the observers.
  for (int id : {1, 2}) {
    const std::string tag = id == 1 ? "a" : "b";
    // The two requests may finish in either order, so the test looks for each callback line and
    // then checks the line right behind it.
    auto cb = std::find(lines.begin(), lines.end(), "cb " + tag + " 0 [127.0.0.1]");
    ASSERT_NE(lines.end(), cb) << tag;
    ASSERT_NE(lines.end(), cb + 1);
    EXPECT_EQ("o end " + std::to_string(id) + " 0 [127.0.0.1]", *(cb + 1));
  }
  EXPECT_FALSE(hasRequest(a));
  EXPECT_FALSE(hasRequest(b));
}

TEST_F(NameResolverTest, UnknownNameFinishesWithAnEmptyList) {
  auto o = observe("o");
  const uint32_t id = resolve("no-such-host.invalid");
  // A name that does not exist is no error at the start: the request gets an id and later finishes
  // with result 0 and no addresses.
  ASSERT_NE(0u, id);
  ASSERT_TRUE(waitFor([&] { return journal_.size() == 3; }));
  EXPECT_EQ((std::vector<std::string>{"o start 1 no-such-host.invalid",
                                      "cb no-such-host.invalid 0 []", "o end 1 0 []"}),
            journal_.get());
}

TEST_F(NameResolverTest, CancelledRequestIsSeenOnlyByTheObservers) {
  auto o = observe("o");
  onMain([&] {
    const uint32_t id = resolver_->resolve(callback("x"), main_, "localhost", nullptr, AF_INET,
                                           INameResolver::kStream, 0, 0);
    // Cancelling silences the callback but does not end the request: it is still known afterwards,
    // and the observers later get its result with the address.
    resolver_->cancel(id);
    EXPECT_TRUE(resolver_->hasRequest(id));
  });
  ASSERT_TRUE(waitFor([&] { return journal_.size() == 2; }));
  EXPECT_EQ((std::vector<std::string>{"o start 1 localhost", "o end 1 0 [127.0.0.1]"}),
            journal_.get());
}

TEST_F(NameResolverTest, UnknownTypeFailsAfterTellingTheObservers) {
  auto o = observe("o");
  EXPECT_EQ(0u, resolve("localhost", 3));
  // No wait is needed, as both lines are written before resolve() returns. The callback is not
  // called; the caller learns of the failure from the returned 0.
  EXPECT_EQ((std::vector<std::string>{"o start 1 localhost", "o end 1 -1 []"}), journal_.get());
  EXPECT_FALSE(hasRequest(1));
  // The id is used up all the same.
  EXPECT_EQ(2u, resolve("localhost"));
}

TEST_F(NameResolverTest, WrappedIdIsRefusedWithoutTellingAnyone) {
  auto o = observe("o");
  // An id of 0 stands for failure, so a counter that has come round to 0 cannot be handed out.
  // That one request is refused, and the next one gets 1.
  onMain([&] { resolver_->setNextIdForTest(0); });
  EXPECT_EQ(0u, resolve("localhost"));
  EXPECT_EQ(0u, journal_.size());
  EXPECT_EQ(1u, resolve("localhost"));
}

TEST_F(NameResolverTest, OnlyIpRecordsBecomeCanonicalTexts) {
  // The records start zeroed, and the helpers below fill in just the family, the address and, for
  // IPv6, the scope.
  std::vector<xpal_ip_addr_rec_t> recs(6);
  auto v4 = [&](size_t i, const char* text) {
    auto* a = reinterpret_cast<sockaddr_in*>(&recs[i].addr);
    a->sin_family = AF_INET;
    inet_pton(AF_INET, text, &a->sin_addr);
  };
  auto v6 = [&](size_t i, const char* text, uint32_t scope) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&recs[i].addr);
    a->sin6_family = AF_INET6;
    a->sin6_scope_id = scope;
    inet_pton(AF_INET6, text, &a->sin6_addr);
  };
  v4(0, "10.0.0.7");
  v6(1, "2001:db8::5", 0);
  recs[2].addr.ss_family = AF_UNIX;
  v4(3, "0.0.0.0");
  v6(4, "fe80::1", 3);
  v4(5, "192.168.1.1");
  onMain([&] {
    const uint32_t id = resolver_->resolve(callback("r"), main_, "localhost", nullptr, AF_INET,
                                           INameResolver::kStream, 0, 0);
    // Completed here, in the same queue turn, before xpal's answer arrives.
    resolver_->onResolved(id, 0, recs.data(), static_cast<int>(recs.size()));
    EXPECT_FALSE(resolver_->hasRequest(id));
  });
  EXPECT_EQ((std::vector<std::string>{"cb r 0 [10.0.0.7,2001:db8::5,fe80::1,192.168.1.1]"}),
            journal_.get());
  // xpal's own answer, once it is in, finds nothing left to complete.
  ASSERT_TRUE(waitFor([] { return NameResolver::xpalPendingForTest() == 0; }));
  EXPECT_EQ(1u, journal_.size());
}

TEST_F(NameResolverTest, ObserverRegistrationsEndWithTheirHandleOrTheirObserver) {
  auto kept = observe("kept");
  auto gone = observe("gone");
  onMain([&] {
    EXPECT_EQ(nullptr, resolver_->addObserver(kept)) << "already registered";
    resolver_->notifyObservers(5, -6);
  });
  EXPECT_EQ((std::vector<std::string>{"kept event 5 -6", "gone event 5 -6"}), journal_.get());
  // The handle of "gone" is still in registrations_, so it is the end of the observer object alone
  // that ends this registration.
  gone.reset();  // dropped at the next walk
  onMain([&] { resolver_->notifyObservers(1, 2); });
  EXPECT_EQ("kept event 1 2", journal_.get().back());
  EXPECT_EQ(3u, journal_.size());
  // Ending the handle of "kept" ends its registration.
  onMain([&] { registrations_.pop_front(); });
  // The count stays at 3: "kept" was at the front of the list, so the handle taken off was its
  // own, and nobody is left to tell.
  onMain([&] { resolver_->notifyObservers(3, 4); });
  EXPECT_EQ(3u, journal_.size());
  // It may register again.
  onMain([&] { EXPECT_NE(nullptr, resolver_->addObserver(kept)); });
}

TEST_F(NameResolverTest, DestroyedResolverAbandonsItsRequests) {
  auto o = observe("o");
  onMain([&] {
    resolver_->resolve(callback("x"), main_, "localhost", nullptr, AF_INET, INameResolver::kStream,
                       0, 0);
    registrations_.clear();
    resolver_.reset();
  });
  // xpal's answer comes in and reaches no one.
  ASSERT_TRUE(waitFor([] { return NameResolver::xpalPendingForTest() == 0; }));
  // There is neither a callback line nor an end line, so destroying the resolver ends its requests
  // without a word.
  EXPECT_EQ((std::vector<std::string>{"o start 1 localhost"}), journal_.get());
}

TEST_F(NameResolverTest, CallbackMayDestroyTheResolver) {
  auto o = observe("o");
  // It is set on the main queue and read by the test thread, hence atomic.
  std::atomic<bool> called{false};
  onMain([&] {
    resolver_->resolve(
        [&](int, const Addresses&) {
          registrations_.clear();
          // The resolver goes away while it is still delivering this result, so whatever runs
          // after the callback must not rely on it.
          resolver_.reset();
          called = true;
        },
        main_, "localhost", nullptr, AF_INET, INameResolver::kStream, 0, 0);
  });
  ASSERT_TRUE(waitFor([&] { return called.load(); }));
  // The rest of the work is run off here, so that code running after the callback has its turn
  // within the test.
  xpal_vclock_run_until_idle();
}

TEST_F(NameResolverTest, ObserverMayDestroyTheResolverWhenARequestStarts) {
  class Destroyer : public NameResolverObserver {
   public:
    explicit Destroyer(std::function<void()> fn) : fn_(std::move(fn)) {}
    // This runs from inside resolve(), before the request has an answer, so the resolver must
    // notice on return that it has been destroyed.
    void onResolveStarted(uint32_t, const std::string&) override { fn_(); }
    std::function<void()> fn_;
  };
  auto d = std::make_shared<Destroyer>([this] {
    registrations_.clear();
    resolver_.reset();
  });
  onMain([&] { registrations_.push_back(resolver_->addObserver(d)); });
  // The caller gets 0, the same as for any request that did not start.
  EXPECT_EQ(0u, resolve("localhost"));
  onMain([&] { EXPECT_FALSE(resolver_); });
}

}  // namespace
}  // namespace zorva::commons
