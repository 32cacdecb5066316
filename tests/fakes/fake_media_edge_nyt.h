// The media edge's multipath listener: the library's own server role on a
// loopback UDP socket (any 127.0.0.0/8 source reaches it, so 127.0.0.1 and
// 127.0.0.2 stand in for two interfaces). Each accepted session is a
// multipath client's link: the login arrives as the session's early data or
// on a client stream; every frame of the client's streams goes through the
// edge's own protocol core (FakeMediaEdge::handleFrame), and the answers go
// back on one outgoing control stream (type 5) of that session.
//
// Crypto is offered, not demanded; proofs come from a test proof source with
// the test PKI's leaf. Multipath is accepted.
//
// With `relay` on, the listener also plays the call's edge between its
// sessions:
//   - each packet a client writes on its signalling streams (types 0 and 1)
//     reaches the protocol core and, by uri, the other clients of its
//     channel (the channel id of its login), on signalling streams the
//     listener opens towards them (type 0 for 119, type 1 for the rest):
//
//       119, 135 (stream word kept), 122, 97, 31   every other client
//       143                                         the client logged in as its peer uid
//       anything else (34, 116, ...)                the protocol core only (it counts them)
//
//     a peer message (143) on the client's control stream is relayed as
//     well, on the signalling stream of type 1 towards its addressee;
//     with the sender set to the uid the client logged in as, never the
//     packet's own claim; a client that has not logged in is relayed
//     nothing;
//   - every media stream a client opens (audio 6 and 9, video 3, 4, 10,
//     11) is opened again, with the same type and description, towards
//     every other session of its channel, and its frames are copied there
//     (users of media and data streams are known by the uid and account of
//     their streams' descriptions);
//   - a data stream (type 5 with a version-2 description) is announced to
//     every session of its channel with a publish-status increment (174)
//     and copied only to the sessions whose stream status (170/171) asks
//     for its bit (256 << stream id) of the publisher; a full status or a
//     table request (172) is answered with the channel's table (173); a
//     closed data stream is announced withdrawn. A session's first table is
//     its arrival, which every session of its channel then learns of in an
//     increment; when that session closes, the others learn of it as
//     offline, with reason 0 (quit) when the client quit or closed the
//     session itself and 1 (dropped) when the session ended without a word
//     from it (it timed out). The status messages apply in version order: a
//     stale one is dropped, an early increment waits for its predecessor;
//   - relay routes (addRelayRoute), as a cross-channel relay worker sets
//     them up in the edge: the media streams of one user of one channel
//     reach every session of another channel as well, as the streams of
//     the user the relay is there (their descriptions name that uid), and
//     that channel learns of the relayed user arriving and, when the route
//     ends, leaving (publish status 173/174);
//   - each pong carries the client's audio traffic as the edge counts it:
//     key 28 the sent count of the client's last ping, 30 the audio frames
//     that arrived from the client, 32 the audio frames written towards it
//     (resends included in both, as the client counts its own).
//
// Runs on an `xpal` queue of its own, so its alarms follow the (in tests
// virtual) `xpal` clock. Thread-safe: every public function may be called
// from any thread.
#ifndef ZP_TESTS_FAKES_FAKE_MEDIA_EDGE_NYT_H
#define ZP_TESTS_FAKES_FAKE_MEDIA_EDGE_NYT_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fakes/edge_downlink_feedback.h"
#include "fakes/fake_media_edge.h"
#include "fakes/nyt_listener.h"

namespace zorva::testing {

class FakeMediaEdgeNyt : public NytListenerHost {
 public:
  struct Options {
    uint32_t seed = 7;
    bool relay = false;
    // Told, on the listener's thread, of each change of what a subscriber
    // asks for of a publisher (uids, the new stream status word; relay on):
    // how a process outside knows a subscription has reached the edge.
    std::function<void(uint32_t subscriber, uint32_t publisher, uint32_t status)> onStatus;
    // Asked, on the listener's thread, for each frame of an audio stream
    // before it is copied (relay on; the publisher's uid): true drops it
    // for every receiver, as a lossy path behind the edge would.
    std::function<bool(uint32_t publisher)> dropAudioFrame;
    // Asked, on the listener's thread, for each signalling packet a client
    // wrote before it is relayed (relay on; the sender's login uid and the
    // packet's uri): true relays it to nobody.
    std::function<bool(uint32_t sender, uint16_t uri)> dropSignalling;
    // Relay on: every interval each publisher is told the edge's
    // allocation for each receiver of its audio, computed from what the
    // edge relays (fakes/edge_downlink_feedback.h), as a peer message of
    // type 8 from that receiver.
    bool feedback = false;
    EdgeDownlinkFeedback::Options feedbackOptions;
  };

  using Reply = std::function<void(const ::commons::packet&)>;
  // Answers one client frame through `reply`.
  using Handler = std::function<void(const PacketServer::Packet&, const Reply& reply)>;

  // `edge` answers the frames and outlives the listener.
  FakeMediaEdgeNyt(FakeMediaEdge& edge, Options options)
      : FakeMediaEdgeNyt(
            [&edge](const PacketServer::Packet& p, const Reply& reply) { edge.handleFrame(p, reply); },
            options) {}
  explicit FakeMediaEdgeNyt(FakeMediaEdge& edge) : FakeMediaEdgeNyt(edge, Options{}) {}
  FakeMediaEdgeNyt(Handler handler, Options options);

  // Paths the sessions validated beyond their first, in total.
  size_t extraPaths() const;
  // Closes every open session at once.
  void closeAll();
  // Sends `message` on the control stream of every open session.
  void send(const ::commons::packet& message);
  // Frames of media and data streams copied from one session to another
  // (relay on).
  size_t relayedFrames() const;
  // Signalling packets of `uri` relayed, one per receiving session (relay
  // on).
  size_t relayedPackets(uint16_t uri) const;
  // Media and data streams of `type` the user `uid` opened towards the edge
  // (relay on).
  size_t clientStreams(uint32_t uid, uint16_t type) const;
  // Packets of `uri` the clients wrote on their control streams or sent as
  // early data (relay on).
  size_t controlPackets(uint16_t uri) const;
  // Sends `message` to the session logged in as `uid` on the listener's
  // signalling stream towards it (uri 119 on type 0, others on type 1), as
  // the edge sends commands, notifications and token notices; false when
  // no such session is open or the write failed.
  bool sendSignalling(uint32_t uid, const ::commons::packet& message);
  // Moves the publish status on by one version without telling anyone, as
  // if the increment carrying it had been lost: the clients' next increment
  // shows them a gap.
  void skipPublishVersion();
  // The edge's own word on what the user `uid` publishes, as the low bits of
  // its publish-status state word (bit 0 audio muted, bit 1 video muted;
  // the data-stream bits stay the listener's): kept for later tables and
  // announced to every session at once in an increment. False when no
  // session is logged in as `uid`.
  bool announceUserState(uint32_t uid, uint32_t stateBits);
  // The stream status word the user `subscriber` last asked for of the user
  // `publisher` (relay on); 0 when none.
  uint32_t statusFor(uint32_t subscriber, uint32_t publisher) const;
  // The downlink of the user `uid` carries `kbps` from now on (0: no
  // limit) behind a drop-tail queue (feedback on).
  void setDownlinkCapacity(uint32_t uid, uint32_t kbps);
  // Allocation messages sent to publishers so far (feedback on).
  size_t feedbackSent() const;
  // A peer message (143) of `type` carrying `payload` from the user `from`
  // to the user `to`, delivered as the relay delivers the peer messages a
  // client sends: what a client of features these calls lack (video) would
  // send. False when either is not logged in or the write failed.
  bool relayPeerMessage(uint32_t from, uint32_t to, uint16_t type, const std::string& payload);
  // A relay route (relay on): from now on the media streams of the user
  // `sourceUid` logged in to the channel `sourceCid` are copied to every
  // session of the channel `destCid` (but one logged in as `destUid`) as
  // streams of the user `destUid`, and that channel is told of `destUid`
  // arriving. A route already there changes nothing.
  void addRelayRoute(uint32_t sourceCid, uint32_t sourceUid, uint32_t destCid, uint32_t destUid);
  // Ends a route: its copies close and the destination channel is told
  // that `destUid` left (quit). An unknown route changes nothing.
  void removeRelayRoute(uint32_t sourceCid, uint32_t sourceUid, uint32_t destCid, uint32_t destUid);
  // Frames copied along relay routes so far.
  size_t routedFrames() const;

 private:
  struct Core;
};

}  // namespace zorva::testing

#endif  // ZP_TESTS_FAKES_FAKE_MEDIA_EDGE_NYT_H
