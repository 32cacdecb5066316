// The metadata and lock side of the fake messaging edge server: it installs
// handlers for the metadata uris (601, 604, 605, 606, 608) and the lock uris
// (610, 611, 615, 617, 620, 621, 623, 625) of service 410 on a PacketServer
// and serves them from memory, reading and writing frames with the library's
// own packet classes.
//
// Metadata: one document per (channel or user, target key) with a major
// revision and items (value, revision, update time, author). Every served
// write raises the major revision by one (an unwritten document has major
// revision 0) and each written item's revision by one. An item's "_rev_<key>"
// member conditions the write: -2 (an update without a revision) wants the
// item to exist, 0 or more wants that revision (0 for an absent item); a
// write flagged with a major revision wants the document's. An unmet
// condition answers code 6 and changes nothing. A write naming a lock needs
// that lock held by the writer with the revision the write carries, else code
// 3. The recorded author is the user the connection logged in as, not the
// text the client sent. After a served write the whole document goes as an
// update event (602) to every connection subscribed to its target, on
// whatever link it subscribed; a clear carries the deleted flag.
//
// Locks: per (channel key, lock name) a time to live, a revision (drawn from
// one rising counter at the set, every grant and every release), an owner
// and a queue of waiting acquires. A lock's time to live counts from its
// grant. An acquire of a free lock is granted; of a lock held by the same user it is
// granted again with the same revision; of a lock held by another it is
// refused with code 7 (owner in the details) or, with the wait flag, queued
// with notice 9 and granted when the lock comes free (release, expiry,
// revoke, the holder's logout). Expiry is driven by advanceTime(): a lock
// held for its time to live is taken back with notice 8 to the holder and an
// expiry event (type 5) to the channel's subscribers. Revoke takes a lock
// from the named owner with notice 8 too; remove tells the holder so and
// refuses the waiters with code 13. Releasing a lock one does not hold
// succeeds and changes nothing. Lock events go to the connections that
// subscribed to the channel's locks (617), a snapshot (type 4) right after
// the subscription.
//
// Requests that change state (metadata writes, lock set, remove and revoke)
// are answered once per (user, request key): a resend, or the same request
// arriving on a second link, gets the first answer again without being
// applied twice. Packets from a connection without a logged-in user are
// dropped unanswered.
//
// Thread: handlers run on the server thread; every public function may be
// called from any thread (one mutex guards the state). `userOf` and `push`
// are never called with that mutex held, so they may take locks of their
// own; they run on the server thread, or on the thread of advanceTime and
// onLogout.
#ifndef ZP_TESTS_FAKES_FAKE_EDGE_STORAGE_H
#define ZP_TESTS_FAKES_FAKE_EDGE_STORAGE_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fakes/packet_server.h"

namespace zorva::testing {

class FakeEdgeStorage {
 public:
  // The user logged in on a connection, "" when none.
  using UserOf = std::function<std::string(int connection)>;
  // Sends one frame to one connection; false when it is not open.
  using Push = std::function<bool(int connection, std::vector<uint8_t> frame)>;

  // Wall milliseconds the server clock starts at.
  static constexpr int64_t kStartMs = 1700000000000;
  // Answer code of a write whose named lock the writer does not hold.
  static constexpr uint32_t kCodeLockNotHeld = 3;
  // A console configuration (the login answer's) that switches the client's
  // storage, its channel and user subscriptions, and its locks on.
  static constexpr char kConsoleConfig[] =
      R"({"storage.enabled":"true","storage.channel_subscribe_enabled":"true",)"
      R"("storage.user_subscribe_enabled":"true","lock.enabled":"true"})";

  // Installs the handlers on `server` and keeps no reference to it, so
  // either may go first; the handlers stop touching this object when it is
  // destroyed.
  FakeEdgeStorage(PacketServer& server, UserOf userOf, Push push);
  ~FakeEdgeStorage();
  FakeEdgeStorage(const FakeEdgeStorage&) = delete;
  FakeEdgeStorage& operator=(const FakeEdgeStorage&) = delete;

  // Moves the server clock; locks held for their time to live expire, in
  // (channel, lock) order, each handed to its next waiter.
  void advanceTime(std::chrono::milliseconds elapsed);
  int64_t nowMs() const;
  // While false, metadata and lock requests are counted but neither served
  // nor answered, as by a server that went quiet. True at construction.
  void setAnswering(bool answering);
  // A logout arrived on `connection`: its subscriptions end and its user's
  // waiting acquires are dropped; with `releaseLocks` (bit 0 of the logout
  // flag) every lock the user holds is released and handed on. Call it
  // before the edge forgets the connection's login: it asks userOf.
  void onLogout(int connection, bool releaseLocks);

  // ---- inspection ----
  // The user holding a lock, "" when it is free or does not exist.
  std::string lockOwner(const std::string& channelKey, const std::string& lockName) const;
  bool hasLock(const std::string& channelKey, const std::string& lockName) const;
  // Users waiting for a lock, in queue order.
  std::vector<std::string> lockWaiters(const std::string& channelKey,
                                       const std::string& lockName) const;
  // The document as a read answers it (an unwritten one: {"_rev":0}).
  std::string metadataJson(bool channel, const std::string& target) const;
  // Connections subscribed to a metadata target.
  std::vector<int> metadataSubscribers(bool channel, const std::string& target) const;
  // Requests of (service 410) `uri` handled so far, duplicates included.
  size_t requestCount(uint16_t uri) const;

  // The state behind the handlers; opaque outside the implementation.
  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zorva::testing

#endif  // ZP_TESTS_FAKES_FAKE_EDGE_STORAGE_H
