// The receive side of one remote user (log tag "[PEER]"): per data stream
// (keyed by the stream word) a DataPacketCache with its receive statistics,
// the user's audio statistics, the broadcast duplicate filter and the audio
// and video state trackers. The peer manager owns one per remote user and
// drives its timers; everything the peer hands out goes through a
// PeerReceivePort.
//
// Threading: main queue only; no lock.
#ifndef ZP_RTC_MEDIA_TRANSPORT_PEER_RECEIVE_H
#define ZP_RTC_MEDIA_TRANSPORT_PEER_RECEIVE_H

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rtc/media_transport/broadcast_duplicate_filter.h"
#include "rtc/media_transport/data_packet_cache.h"
#include "rtc/media_transport/receive_stat.h"
#include "rtc/media_transport/sequence_window_tracker.h"
#include "rtc/media_transport/stream_state_tracker.h"

namespace zorva::audio {
class AudioDLinkRexfer;
class AudioRexferContext;
}  // namespace zorva::audio

namespace zorva::rtc {

struct audio_packet_t;

// What the receive side hands to its call. Every figure has a do-nothing
// default so that a call takes only what it shows.
class PeerReceivePort {
 public:
  virtual ~PeerReceivePort() = default;
  // The engine event handler's stream-message call.
  virtual void deliverStreamMessage(const DataStreamPacket& packet) = 0;
  // The stream-message error signal.
  virtual void reportStreamError(const StreamErrorRecord& record) = 0;
  // One resend request (service 1, uri 120) for `seqs` of the peer's stream.
  virtual void sendDataStreamRexferReq(uint32_t peerUid, uint16_t streamWord,
                                       const std::vector<uint32_t>& seqs) = 0;
  // A data stream's receive statistics of one window.
  virtual void onDataStreamStats(uint32_t, uint16_t, const ReceiveQualityStats&) {}
  // The audio statistics (second: of the packets not resent; burst: the
  // 95th-percentile loss run).
  virtual void onAudioStats(uint32_t, const ReceiveQualityStats&, const ReceiveQualityStats*,
                            uint16_t) {}
  // Mapped old and new state, ms in the old state, new state == 3.
  virtual void onRemoteAudioState(uint32_t, uint32_t, uint32_t, uint32_t, bool) {}
  virtual void onRemoteVideoState(uint32_t, uint32_t, uint32_t, uint32_t, bool) {}
  // The call as the peers' audio resend units see it; null leaves the
  // peers' received audio unfiltered and never asked for again. Read once
  // when the port is given to the peer book (not per packet): the answer
  // must not change while this is the book's port.
  virtual audio::AudioRexferContext* audioRexferContext() { return nullptr; }

  // ---- who the peers are, as the call knows them
  // The user account of `uid`; empty: the call does not know the user, who
  // gets no record. The default names every user by its decimal uid.
  virtual std::string peerAccount(uint32_t uid);
  virtual uint32_t localUid() { return 0; }
  // True while the call is joined to an edge: notifications count, and
  // silent users may time out.
  virtual bool callJoined() { return true; }
  // The call's parameter store handle (0: none, every key reads absent).
  virtual int64_t parameterStore() { return 0; }
  // Subscription of the user's audio and video (bit 0 audio, bits 1 and 2
  // video); the default subscribes both.
  virtual uint32_t subscribeFlags(uint32_t) { return 0x3; }

  // ---- what happened to a peer, for the call's signals
  virtual void onPeerOnline(uint32_t, int /*elapsedSinceJoinMs*/) {}
  virtual void onPeerOffline(uint32_t, const std::string& /*reasonText*/, int /*reason*/) {}
  virtual void onPeerAudioMuted(uint32_t, bool) {}
  virtual void onPeerVideoMuted(uint32_t, bool) {}
  virtual void onFirstRemoteAudio(uint32_t, int /*codec*/, int /*lapseMs*/) {}
  virtual void onFirstRemoteDataStream(uint32_t, uint16_t /*stream*/, int /*lapseMs*/) {}
  virtual void onPeerStateFlags(uint32_t, uint32_t) {}
  virtual void onRemoteAudioInactive(uint32_t, bool /*inactive*/) {}
  virtual void onRemoteVideoInactive(uint32_t, bool /*inactive*/) {}
  virtual void onRemoteVideoEnabled(uint32_t, bool) {}
  virtual void onRemoteLocalVideoEnabled(uint32_t, bool) {}
  virtual void onRemoteAudioUnsubscribed(uint32_t, bool /*unsubscribed*/) {}
  virtual void onRecvStreamChanged(uint32_t, int /*oldStream*/, int /*newStream*/) {}
  virtual int elapsedSinceJoinMs() { return 0; }
};

// Aligned so that what an audio packet writes (the kind flag, then the
// statistics' trackers) spans two cache lines, not three.
class alignas(64) Peer : private DataPacketCacheSink {
 public:
  static constexpr uint16_t kMinNakIntervalMs = 100;

  // `port` must outlive the peer. `delay` gives the peer's delay for the
  // statistics (may be empty).
  Peer(PeerReceivePort& port, uint32_t uid, bool useReceiverReport, PeerDelayQuery delay = {});
  ~Peer() override;
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // A fresh data-stream packet: the cache's result (0: the caller hands it
  // to the application). An empty one ends the stream's state: 1.
  int onDataStreamPacket(const DataStreamPacket& packet);
  // A resent packet (uri 121).
  int onResentDataStreamPacket(const DataStreamPacket& packet);
  // The peer's state message for a stream (uri 122).
  void onDataStreamState(uint16_t streamWord, uint32_t lastSentSeq);
  // The 50 ms timer: gaps given up, idle streams dropped, resend requests
  // sent with max(100, 3 x delayValue) ms between repeats.
  void onNakTimer(uint64_t now, uint16_t delayValue);
  // The 1000 ms timer: seen tables and the broadcast filter swept, the
  // statistics windows evaluated.
  void onHouseKeeping(uint64_t now, bool fullSweep);

  void onAudioPacket(const MediaPacket& packet) {
    if (useReport_) {
      reportStats_[0]->onPacket(packet);
    } else if (ringStats_[0]) {
      ringStats_[0]->onPacket(packet);
    }
  }
  void onAudioFrame(const SAudioFrame& frame);
  // The peer's audio resend unit (made on first use, on the port's
  // `context`) looks at each received audio packet and frame: non-zero, a
  // duplicate or stale item, to drop.
  int onFilterAudioPacket(const audio_packet_t& packet, audio::AudioRexferContext& context);
  int onFilterAudioFrame(const SAudioFrame& frame, audio::AudioRexferContext& context);
  // The round-trip time (ms) the peer manager distributes.
  void updateRtt(int32_t rttMs);
  audio::AudioDLinkRexfer* audioRexfer() const { return rexfer_.get(); }
  // The sender's stream restarted.
  void onAudioRestart();
  // 1: a repeated broadcast, drop it.
  int filterBroadcast(const MediaPacket& packet) { return broadcast_.filter(packet); }

  // The extra figure of the last audio statistics window (the loss-run
  // figure the window reported with); 0 until one was evaluated.
  uint16_t lastAudioExtra() const { return lastAudioExtra_; }
  StreamStateTrackerPair& states() { return states_; }
  uint32_t uid() const { return uid_; }
  size_t streamCount() const { return streams_.size(); }
  DataPacketCache* cacheForTest(uint16_t streamWord);

  static uint16_t nakInterval(uint16_t delayValue);

 private:
  struct Stream {
    Stream(DataPacketCacheSink& sink, uint32_t uid, uint16_t word, PeerDelayQuery delay)
        : cache(sink, uid, word), stats(std::move(delay)) {}
    DataPacketCache cache;
    DataStreamReceiveStats stats;
  };

  // ---- DataPacketCacheSink
  void deliverStreamMessage(const DataStreamPacket& packet) override;
  void reportStreamError(const StreamErrorRecord& record) override;

  Stream& stream(uint16_t streamWord);
  // Discards the stream's cache and statistics; one discarded stream is
  // kept, restarted, for the next stream to take up with its tables' room.
  // `floor` (0: none) is what the stream's next cache hands nothing at or
  // below: an ordered stream that gave a gap up must not go back.
  void discard(uint16_t streamWord, uint32_t floor = 0);

  // "rtc.use_receiver_report" on: the audio statistics with the burst
  // tracker, then the video statistics with their second window tracker
  // (no receive path hands a peer video packets). In place and
  // first: each audio packet writes the first, and the record's pointer
  // leads straight to it. Which of the two kinds a peer keeps is read
  // from `useReport_`, beside them, not from the optional's far end.
  const bool useReport_;
  std::optional<StreamReceiveStats> reportStats_[2];
  PeerReceivePort& port_;
  const uint32_t uid_;
  PeerDelayQuery delay_;
  std::map<uint16_t, std::unique_ptr<Stream>> streams_;
  std::unique_ptr<Stream> spareStream_;
  // Floors of ordered streams discarded after a give-up, until their next
  // packet makes a cache again; a fresh empty packet (the sender's end of
  // the stream) clears one.
  std::map<uint16_t, uint32_t> floors_;
  // "rtc.use_receiver_report" off: the ring pair.
  std::unique_ptr<AudioReceiveStats> ringStats_[2];
  BroadcastDuplicateFilter broadcast_{0};
  StreamStateTrackerPair states_;
  std::vector<uint32_t> naks_;  // reused by onNakTimer
  uint16_t lastAudioExtra_ = 0;
  std::unique_ptr<audio::AudioDLinkRexfer> rexfer_;
};

}  // namespace zorva::rtc

#endif  // ZP_RTC_MEDIA_TRANSPORT_PEER_RECEIVE_H
