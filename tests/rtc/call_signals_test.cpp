#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "rtc/call/call_signals.h"

namespace zorva::rtc {
namespace {

struct CallSignalsProbe : base::SignalReceiver {
  explicit CallSignalsProbe(std::vector<std::string>& log, std::string name)
      : log_(log), name_(std::move(name)) {}
  void listen(CallSignals& bank) {
    bank.connectionStateChanged.connect(this, [this](const ConnectionStateChangeData& d) {
      log_.push_back(name_ + ":" + std::to_string(d.state));
    });
  }
  std::vector<std::string>& log_;
  std::string name_;
};

TEST(CallSignals, HandlersRunInConnectionOrder) {
  CallSignals bank;
  std::vector<std::string> log;
  CallSignalsProbe a(log, "a"), b(log, "b"), c(log, "c");
  b.listen(bank);
  a.listen(bank);
  c.listen(bank);
  ConnectionStateChangeData data;
  data.state = 3;
  bank.connectionStateChanged(data);
  EXPECT_EQ((std::vector<std::string>{"b:3", "a:3", "c:3"}), log);
  // A signal without receivers runs nothing.
  bank.callQuit();
}

TEST(CallSignals, DestroyedReceiverIsNeverCalledAgain) {
  CallSignals bank;
  std::vector<std::string> log;
  CallSignalsProbe keep(log, "keep");
  auto gone = std::make_unique<CallSignalsProbe>(log, "gone");
  gone->listen(bank);
  keep.listen(bank);
  gone.reset();
  EXPECT_EQ(1u, bank.connectionStateChanged.connectionCount());
  bank.connectionStateChanged(ConnectionStateChangeData{});
  EXPECT_EQ((std::vector<std::string>{"keep:1"}), log);
}

TEST(CallSignals, DisconnectInsideEmitLeavesTheRestOfTheEmit) {
  CallSignals bank;
  std::vector<std::string> log;
  CallSignalsProbe first(log, "first"), second(log, "second");
  auto third = std::make_unique<CallSignalsProbe>(log, "third");
  // The first handler disconnects itself and destroys the third receiver.
  bank.connectionStateChanged.connect(&first, [&](const ConnectionStateChangeData&) {
    log.push_back("first");
    bank.connectionStateChanged.disconnect(&first);
    third.reset();
  });
  second.listen(bank);
  third->listen(bank);
  bank.connectionStateChanged(ConnectionStateChangeData{});
  EXPECT_EQ((std::vector<std::string>{"first", "second:1"}), log);
  log.clear();
  bank.connectionStateChanged(ConnectionStateChangeData{});
  EXPECT_EQ((std::vector<std::string>{"second:1"}), log);
}

TEST(CallSignals, BankDestructionDisconnectsReceivers) {
  std::vector<std::string> log;
  CallSignalsProbe probe(log, "p");
  {
    CallSignals bank;
    probe.listen(bank);
    bank.localUidResolved.connect(&probe, [](uint32_t) {});
    EXPECT_EQ(2u, probe.signalCount());
  }
  EXPECT_EQ(0u, probe.signalCount());
}

}  // namespace
}  // namespace zorva::rtc

namespace zorva::rtc {
namespace {

TEST(CallSignals, ConnectAndNestedEmitInsideAHandler) {
  CallSignals bank;
  std::vector<std::string> log;
  base::SignalReceiver a, late;
  bank.mtuChanged.connect(&a, [&](int mtu) {
    log.push_back("a" + std::to_string(mtu));
    if (mtu == 1) {
      // Connected now: not part of this emit, part of the next ones.
      bank.mtuChanged.connect(&late, [&](int m) { log.push_back("late" + std::to_string(m)); });
      bank.mtuChanged(2);
    }
  });
  bank.mtuChanged(1);
  EXPECT_EQ((std::vector<std::string>{"a1", "a2", "late2"}), log);
  log.clear();
  bank.mtuChanged(3);
  EXPECT_EQ((std::vector<std::string>{"a3", "late3"}), log);
}

TEST(CallSignals, SignalDestroyedInsideItsEmit) {
  auto signal = std::make_unique<CallSignal<int>>();
  std::vector<int> log;
  base::SignalReceiver a, b;
  signal->connect(&a, [&](int v) {
    log.push_back(v);
    signal.reset();
  });
  signal->connect(&b, [&](int v) { log.push_back(-v); });
  (*signal)(4);
  EXPECT_EQ(std::vector<int>{4}, log);
  EXPECT_EQ(0u, a.signalCount());
  EXPECT_EQ(0u, b.signalCount());
}

}  // namespace
}  // namespace zorva::rtc
