/*
 * Exercises a signal and its receivers from both ends of a connection: emitting calls the slots in
 * the order they were connected, and whichever side goes first, the other drops its record of the
 * link. Slots append to a log owned by the test, so the log's contents show which ran and in what
 * order. The last two tests destroy a receiver or the signal itself while an emit is still
 * running.
 */
#include "base/signal.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "xpal/xpal.h"

namespace zorva::base {
namespace {

struct Listener : SignalReceiver {
  // Borrowed: each test declares its log before its listeners, so the log outlives them.
  std::vector<std::string>* log;
  std::string name;
  Listener(std::vector<std::string>* l, std::string n) : log(l), name(std::move(n)) {}
  void on(int a, int b) {
    log->push_back(name + ":" + std::to_string(a) + "," + std::to_string(b));
  }
};

TEST(Signal, EmitsToConnectionsInListOrder) {
  std::vector<std::string> log;
  Signal<int, int> changed;
  Listener a(&log, "a"), b(&log, "b");
  changed.connect(&a, [&a](int x, int y) { a.on(x, y); });
  changed.connect(&b, [&b](int x, int y) { b.on(x, y); });
  changed.emit(1, 2);
  EXPECT_EQ(log, (std::vector<std::string>{"a:1,2", "b:1,2"}));
  EXPECT_EQ(changed.threadId(), xpal_thread_self_id());
}

TEST(Signal, ReceiverDestructionDisconnects) {
  std::vector<std::string> log;
  Signal<int, int> changed;
  {
    Listener a(&log, "a");
    changed.connect(&a, [&a](int x, int y) { a.on(x, y); });
    EXPECT_EQ(changed.connectionCount(), 1u);
  }
  EXPECT_EQ(changed.connectionCount(), 0u);
  // The slot holds a reference to the dead listener, so a connection left behind would be called
  // through a dangling reference here.
  changed.emit(1, 2);
  EXPECT_TRUE(log.empty());
}

TEST(Signal, SignalDestructionLeavesReceiversClean) {
  std::vector<std::string> log;
  Listener a(&log, "a");
  {
    Signal<int, int> s1;
    Signal<std::string> s2;
    s1.connect(&a, [](int, int) {});
    s2.connect(&a, [](std::string) {});
    // Signals with different argument types add to the same count: one connection each makes 2.
    EXPECT_EQ(a.signalCount(), 2u);
  }
  EXPECT_EQ(a.signalCount(), 0u);
}

TEST(Signal, ExplicitDisconnectRemovesOnlyThatReceiver) {
  std::vector<std::string> log;
  Signal<int, int> s;
  Listener a(&log, "a"), b(&log, "b");
  s.connect(&a, [&a](int x, int y) { a.on(x, y); });
  s.connect(&b, [&b](int x, int y) { b.on(x, y); });
  s.disconnect(&a);
  s.emit(3, 4);
  EXPECT_EQ(log, (std::vector<std::string>{"b:3,4"}));
  EXPECT_EQ(a.signalCount(), 0u);
  EXPECT_EQ(b.signalCount(), 1u);
}

TEST(Signal, SlotMayDestroyLaterReceiver) {
  std::vector<std::string> log;
  Signal<int, int> s;
  auto b = std::make_unique<Listener>(&log, "b");
  Listener a(&log, "a");
  s.connect(&a, [&](int x, int y) {
    a.on(x, y);
    b.reset();
  });
  // Captures the log rather than b, so a wrongly made call would show up as an extra entry without
  // touching the destroyed listener.
  s.connect(b.get(), [&log](int, int) { log.push_back("b ran after being destroyed"); });
  s.emit(5, 6);
  EXPECT_EQ(log, (std::vector<std::string>{"a:5,6"}));
}

TEST(Signal, SlotMayDestroyTheSignal) {
  std::vector<std::string> log;
  auto s = std::make_unique<Signal<int, int>>();
  Listener a(&log, "a"), b(&log, "b");
  // Destroys the signal while its own emit is on the stack; emit must then return without reaching
  // b's slot, which leaves the log empty.
  s->connect(&a, [&](int, int) { s.reset(); });
  s->connect(&b, [&b](int x, int y) { b.on(x, y); });
  s->emit(1, 1);
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(a.signalCount(), 0u);
  EXPECT_EQ(b.signalCount(), 0u);
}

}  // namespace
}  // namespace zorva::base
