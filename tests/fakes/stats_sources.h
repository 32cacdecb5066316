// Doubles of every statistics source kind: each hands back a scripted reading
// (the last one set) and counts its reads. A double marked retired records
// any read that still reaches it, for the remove-then-never-read checks.
#ifndef ZP_TESTS_FAKES_STATS_SOURCES_H
#define ZP_TESTS_FAKES_STATS_SOURCES_H

#include <atomic>
#include <mutex>
#include <utility>

#include "report/stats/stats_sources.h"

namespace zorva::fakes {

// Control calls (script, edit, retire) and reads may come from different threads: the mutex guards
// the reading itself, while the counter and the two flags are atomics that can be polled without
// it.
template <class Reading>
class ScriptedStatsReading {
 public:
  void script(Reading reading) {
    std::lock_guard<std::mutex> lock(mu_);
    reading_ = std::move(reading);
  }
  // Lets the test edit the reading in place.
  template <class Edit>
  void edit(Edit edit) {
    // The edit runs with the lock held, so a read never sees a half-made change. It must not call
    // script, edit or the double's read method itself, since std::mutex is not recursive.
    std::lock_guard<std::mutex> lock(mu_);
    edit(reading_);
  }
  int reads() const { return reads_.load(); }
  // After this, any read is a fault the test wants to see.
  void retire() { retired_.store(true); }
  bool readAfterRetire() const { return readAfterRetire_.load(); }

 protected:
  Reading next() {
    // Counted and checked before the lock is taken. With three reads before retire(), a fourth
    // makes reads() 4 and sets readAfterRetire() for good, yet still returns the reading, so the
    // caller under test carries on as usual.
    reads_.fetch_add(1);
    if (retired_.load()) readAfterRetire_.store(true);
    std::lock_guard<std::mutex> lock(mu_);
    // The copy is made while the lock is still held, so the caller owns a consistent snapshot.
    return reading_;
  }

 private:
  mutable std::mutex mu_;
  // Value-initialised, so a read before any script() returns a default reading.
  Reading reading_{};
  std::atomic<int> reads_{0};
  std::atomic<bool> retired_{false};
  std::atomic<bool> readAfterRetire_{false};
};

// The method name is a parameter because each interface names its single read differently.
#define ZP_FAKE_STATS_SOURCE(Name, Iface, Reading, method)                          \
  class Name : public report::Iface, public ScriptedStatsReading<report::Reading> { \
   public:                                                                          \
    report::Reading method() override { return next(); }                            \
  };

// Expands to a class whose readAudioSendStreamStats() returns next().
ZP_FAKE_STATS_SOURCE(FakeAudioSendStreamStats, IAudioSendStreamStatsSource, AudioSendStreamReading,
                     readAudioSendStreamStats)
ZP_FAKE_STATS_SOURCE(FakeAudioReceiveStreamStats, IAudioReceiveStreamStatsSource,
                     AudioReceiveStreamReading, readAudioReceiveStreamStats)
ZP_FAKE_STATS_SOURCE(FakeLocalAudioTrackStats, ILocalAudioTrackStatsSource, LocalAudioTrackReading,
                     readLocalAudioTrackStats)
ZP_FAKE_STATS_SOURCE(FakeRemoteAudioTrackStats, IRemoteAudioTrackStatsSource,
                     RemoteAudioTrackReading, readRemoteAudioTrackStats)
ZP_FAKE_STATS_SOURCE(FakeAudioNetworkTransportStats, IAudioNetworkTransportStatsSource,
                     AudioNetworkTransportReading, readAudioNetworkTransportState)
ZP_FAKE_STATS_SOURCE(FakeConnectionStats, IConnectionStatsSource, ConnectionReading,
                     readConnectionStats)
ZP_FAKE_STATS_SOURCE(FakeMediaCallStats, IMediaCallStatsSource, MediaCallReading,
                     readMediaCallStats)
ZP_FAKE_STATS_SOURCE(FakeAudioStateStats, IAudioStateStatsSource, AudioStateReading,
                     readAudioStateStats)
ZP_FAKE_STATS_SOURCE(FakeCallStats, ICallStatsSource, CallStatsReading, readCallStats)
ZP_FAKE_STATS_SOURCE(FakePacketTimingStats, IPacketTimingStatsSource, PacketTimingReading,
                     readPacketTimings)
ZP_FAKE_STATS_SOURCE(FakeAudioDeviceModuleStats, IAudioDeviceModuleStatsSource,
                     AudioDeviceModuleReading, readAudioDeviceModuleState)

#undef ZP_FAKE_STATS_SOURCE

}  // namespace zorva::fakes

#endif  // ZP_TESTS_FAKES_STATS_SOURCES_H
