/*
 * Serves metadata documents and named locks in memory to logged-in connections of a packet server.
 * The constructor installs one handler per request URI; each handler decodes its frame, looks up
 * the connection's user, and runs the matching State code under one mutex. That code changes the
 * maps, returns the answer to the requester, and collects frames for other connections, which are
 * pushed after the mutex is released. Time stands still until advanceTime moves it, and that is
 * when held locks expire. The handlers share ownership of the state, so one that fires after the
 * owner is gone finds it marked dead and answers nothing.
 */
#include "fakes/fake_edge_storage.h"

#include <cjson/cJSON.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "fakes/fake_edge.h"
#include "pyx/link/pyx_packet.h"
#include "pyx/lock/lock_packets.h"
#include "pyx/storage/metadata_packets.h"

namespace zorva::testing {
// The stored records are members of FakeEdgeStorage::State, which a unity
// batch may compile beside other files: they need a name of their own.
namespace edge_storage {

// One stored value. The revision starts at 0 and goes up by one with each write, so a stored item
// has revision 1 or more and 0 can stand for "no such item" in conditions. An erased or cleared
// item that is written again starts over at 1. An updateTime of 0 or an empty author means it was
// not recorded.
struct Item {
  std::string value;
  int64_t revision = 0;
  int64_t updateTime = 0;
  std::string author;
};

// The major revision goes up once per successful write request, however many items it touches, and
// a clear does not reset it.
struct Document {
  int64_t major = 0;
  std::map<std::string, Item> items;
};

// One user's place in a lock's queue. A user has at most one entry per lock; asking again replaces
// reqUuid and adds the connection, so the later grant goes to all these connections under the
// latest uuid.
struct Waiter {
  std::string user;
  std::string reqUuid;
  std::set<int> connections;
};

// Between requests two rules hold: a free lock has no waiters, because takeBack hands it on at
// once, and the owner is not among the waiters, because acquire answers the owner before it
// reaches the queue.
struct Lock {
  uint64_t ttlSeconds = 0;
  // Drawn from nextLockRevision, which all locks share, when the lock is set, granted or taken
  // back. A number therefore identifies one grant, and a write that names an older one is refused.
  int64_t revision = 0;
  std::string owner;  // "" while free
  std::set<int> ownerConnections;
  int64_t grantedMs = 0;
  std::deque<Waiter> waiters;
};

}  // namespace edge_storage

namespace {

using namespace zorva::pyx;  // NOLINT: the protocol's packet classes
using Bytes = std::vector<uint8_t>;
using Reply = PacketServer::Reply;
using Replies = std::vector<Reply>;

Replies answer(const ::commons::packet& p) { return {Reply{frameOf(p), {}}}; }

// Takes no ownership of `node`: the caller still deletes it. The text comes from cJSON's
// allocator, so it goes back through cJSON_free; a failed print gives an empty string.
std::string printUnformatted(cJSON* node) {
  char* text = cJSON_PrintUnformatted(node);
  std::string out = text != nullptr ? text : "";
  cJSON_free(text);
  return out;
}

using edge_storage::Document;
using edge_storage::Item;
using edge_storage::Lock;
using edge_storage::Waiter;

// (channel metadata?, target key)
using DocKey = std::pair<bool, std::string>;
// (channel key, lock name)
using LockKey = std::pair<std::string, std::string>;

}  // namespace

// The methods below that touch the maps expect mu to be held already and do not lock it
// themselves; it is not recursive, so calling run, enter or leave from inside a body would
// deadlock. The userOf and push callbacks are called with mu free, so they may take locks of their
// own.
struct FakeEdgeStorage::State {
  UserOf userOf;
  Push push;

  std::mutex mu;
  std::condition_variable idle;
  // Guarded by mu.
  bool alive = true;
  // While false, requests are still counted but not served: they change nothing and leave no entry
  // in `answered`, so a repeat sent later is served in full.
  bool answering = true;
  int inFlight = 0;
  int64_t now = kStartMs;
  int64_t nextLockRevision = 1;
  std::map<DocKey, Document> docs;
  std::map<DocKey, std::set<int>> docSubscribers;
  std::map<LockKey, Lock> locks;
  std::map<std::string, std::set<int>> lockSubscribers;
  // The first answer of each state-changing request, by "<uri>:<user>:<key>".
  std::map<std::string, Replies> answered;
  std::map<uint16_t, size_t> counts;
  // Frames for other connections, sent once mu is released.
  std::vector<std::pair<int, Bytes>> outbox;

  // Calls in progress are counted so that the owner's destructor can wait
  // for them; false once the owner is gone.
  bool enter() {
    // A true result must be paired with one leave, or the destructor waits for ever.
    std::lock_guard<std::mutex> lock(mu);
    if (!alive) return false;
    ++inFlight;
    return true;
  }
  void leave() {
    std::lock_guard<std::mutex> lock(mu);
    // Notified with mu still held, so the waiting destructor cannot go on before this call has
    // finished with the counter.
    if (--inFlight == 0) idle.notify_all();
  }
  // Between enter and leave: runs `body` under mu, then sends the frames it
  // posted with mu released.
  template <class Body>
  void run(Body&& body) {
    std::vector<std::pair<int, Bytes>> out;
    {
      // Taking the outbox in the same critical section as the body means each run sends exactly
      // the frames its own body posted. The pushes happen before run returns, and so before a
      // handler hands back its replies.
      std::lock_guard<std::mutex> lock(mu);
      body();
      out.swap(outbox);
    }
    for (auto& [connection, frame] : out) push(connection, std::move(frame));
  }

  void post(int connection, const ::commons::packet& p) {
    outbox.emplace_back(connection, frameOf(p));
  }

  // ---- metadata ----

  std::string documentJson(const Document& doc) const {
    // An item "a" with value "1", written once to a new document without time or author, gives
    // {"_rev":1,"a":"1","_rev_a":1}. Item names cannot clash with the underscore keys, because
    // write ignores names that begin with an underscore.
    cJSON* root = cJSON_CreateObject();
    cJSON_AddNumberToObject(root, "_rev", static_cast<double>(doc.major));
    for (const auto& [key, item] : doc.items) {
      cJSON_AddStringToObject(root, key.c_str(), item.value.c_str());
      cJSON_AddNumberToObject(root, ("_rev_" + key).c_str(), static_cast<double>(item.revision));
      if (item.updateTime != 0) {
        cJSON_AddNumberToObject(root, ("_t_" + key).c_str(), static_cast<double>(item.updateTime));
      }
      if (!item.author.empty()) {
        cJSON_AddStringToObject(root, ("_m_" + key).c_str(), item.author.c_str());
      }
    }
    std::string out = printUnformatted(root);
    cJSON_Delete(root);
    return out;
  }

  // Sends the whole document rather than the change, to all its subscribers, the writer's own
  // connections included if they subscribed. It must run after the items and the major revision
  // are updated.
  void publishDocument(const DocKey& key, bool deleted) {
    PyxMetadataEventPacket event;
    event.target = key.second;
    event.json = documentJson(docs[key]);
    event.flags = (key.first ? kMetadataFlagChannel : 0) | kMetadataFlagAlways |
                  (deleted ? kMetadataEventFlagDeleted : 0);
    for (int connection : docSubscribers[key]) post(connection, event);
  }

  // The server code of a write (605 clear, 606 modify) by `user`; applies
  // it and publishes the document when it is 0.
  uint32_t write(const PyxMetadataWriteBody& request, bool clear, const std::string& user) {
    // The checks run in the order lock, major revision, JSON, item conditions, and the first that
    // fails decides the code. Items and revisions are untouched until all have passed, so a
    // refused write leaves nothing half applied and publishes nothing.
    const DocKey key{(request.flags & kMetadataFlagChannel) != 0, request.target};
    if (!request.lockName.empty()) {
      auto lock = locks.find(LockKey{request.target, request.lockName});
      // The revision has to match as well as the owner: a user who lost the lock and got it again
      // holds it under a new revision, and a write still carrying the old one is refused.
      if (lock == locks.end() || lock->second.owner != user ||
          lock->second.revision != static_cast<int64_t>(request.lockRevision)) {
        return kCodeLockNotHeld;
      }
    }
    Document& doc = docs[key];
    if ((request.flags & kMetadataFlagMajorRevision) != 0 && doc.major != request.majorRevision) {
      return kMetadataCodeOutdated;
    }
    cJSON* root = cJSON_Parse(request.json.c_str());
    if (root == nullptr || !cJSON_IsObject(root)) {
      cJSON_Delete(root);
      return kMetadataCodeInvalidArgument;
    }
    // Values to write ("" with erase for a null), and the revision each
    // item's write is conditioned on.
    std::map<std::string, std::pair<std::string, bool>> changes;
    std::map<std::string, int64_t> conditions;
    // Members fall into three groups: a numeric "_rev_x" is a condition on item x, a string or
    // null under a plain name is a change, and the rest is ignored. If a name occurs twice, the
    // later one wins.
    for (cJSON* m = root->child; m != nullptr; m = m->next) {
      const std::string name = m->string != nullptr ? m->string : "";
      if (name.rfind("_rev_", 0) == 0 && cJSON_IsNumber(m)) {
        conditions[name.substr(5)] = static_cast<int64_t>(m->valuedouble);
      } else if (!name.empty() && name[0] != '_') {
        if (cJSON_IsString(m)) changes[name] = {m->valuestring, false};
        if (cJSON_IsNull(m)) changes[name] = {"", true};
      }
    }
    cJSON_Delete(root);
    for (const auto& [itemKey, wanted] : conditions) {
      auto it = doc.items.find(itemKey);
      const int64_t current = it == doc.items.end() ? 0 : it->second.revision;
      // A condition of -2 asks that the item exist, whatever its revision. 0 asks that it not
      // exist, since a missing item counts as 0. A positive number must equal the current
      // revision: with the item at 3, 3 passes and 2 is outdated. Other negative numbers fail.
      if (wanted == -2 ? it == doc.items.end() : (wanted < 0 || wanted != current)) {
        return kMetadataCodeOutdated;
      }
    }
    // Comes after the conditions, which are judged against the old items, and before the changes,
    // so a clear that carries items leaves just those, each at revision 1.
    if (clear) doc.items.clear();
    for (const auto& [itemKey, change] : changes) {
      if (change.second) {
        doc.items.erase(itemKey);
        continue;
      }
      Item& item = doc.items[itemKey];
      item.value = change.first;
      item.revision += 1;
      item.updateTime = (request.flags & kMetadataFlagRecordTime) != 0 ? now : 0;
      // A non-empty author in the request works as a switch: the name stored is that of the user
      // who sent the request.
      item.author = request.author.empty() ? std::string() : user;
    }
    doc.major += 1;
    publishDocument(key, clear);
    return kMetadataCodeSuccess;
  }

  // ---- locks ----

  static PyxLockListElement element(const std::string& name, const Lock& lock) {
    // The detail is a JSON text, for example {"_rev":7,"create_ttl":10,"user":"bob"}; a free lock
    // has an empty user.
    cJSON* detail = cJSON_CreateObject();
    cJSON_AddNumberToObject(detail, "_rev", static_cast<double>(lock.revision));
    cJSON_AddNumberToObject(detail, "create_ttl", static_cast<double>(lock.ttlSeconds));
    cJSON_AddStringToObject(detail, "user", lock.owner.c_str());
    PyxLockListElement out{name, printUnformatted(detail)};
    cJSON_Delete(detail);
    return out;
  }

  // Posts to the connections subscribed to the channel at this moment. The elements are built by
  // the caller beforehand, so each event shows the lock as it was at that step, even if the same
  // request changes it again.
  void lockEvent(const std::string& channel, uint8_t type, PyxLockList list) {
    PyxLockEventPacket event;
    event.channel = channel;
    event.locks = std::move(list);
    event.type = type;
    for (int connection : lockSubscribers[channel]) post(connection, event);
  }

  static PyxLockAcquireResponsePacket acquireAnswer(const LockKey& key, const std::string& uuid,
                                                    uint32_t code) {
    PyxLockAcquireResponsePacket r;
    r.channel = key.first;
    r.lockName = key.second;
    r.reqUuid = uuid;
    r.code = code;
    return r;
  }

  static PyxLockNoticePacket notice(const LockKey& key, uint32_t code) {
    PyxLockNoticePacket n;
    n.channel = key.first;
    n.lockName = key.second;
    n.code = code;
    return n;
  }

  // Gives a free lock to `user`; the grant answer for its connections.
  PyxLockAcquireResponsePacket grant(const LockKey& key, Lock& lock, const std::string& user,
                                     const std::string& uuid, std::set<int> connections) {
    // Owner, time and revision are set before the event and the answer are built, since both
    // report the new revision. The answer is returned, not posted: acquire sends it as the direct
    // reply, while takeBack posts it to the waiter's connections.
    lock.owner = user;
    lock.ownerConnections = std::move(connections);
    lock.grantedMs = now;
    lock.revision = nextLockRevision++;
    lockEvent(key.first, kLockEventAcquiredOrReleased, {element(key.second, lock)});
    PyxLockAcquireResponsePacket r = acquireAnswer(key, uuid, kLockCodeSuccess);
    r.revision = lock.revision;
    return r;
  }

  // Takes a lock from its holder (notice 8 to the holder when `notify`),
  // tells the subscribers with an event of `type`, and hands the lock to
  // the next waiter.
  void takeBack(const LockKey& key, Lock& lock, bool notify, uint8_t type) {
    if (notify) {
      // Has to precede the clearing of ownerConnections below, which would leave nobody to notify.
      for (int connection : lock.ownerConnections) {
        post(connection, notice(key, kLockNoticeExpired));
      }
    }
    lock.owner.clear();
    lock.ownerConnections.clear();
    // Subscribers see a release and a hand-over as two events. If the next free number is 6, the
    // first event shows the lock without an owner at revision 6, and the grant to the waiter then
    // publishes it with its new owner at 7.
    lock.revision = nextLockRevision++;
    lockEvent(key.first, type, {element(key.second, lock)});
    if (lock.waiters.empty()) return;
    // The waiter is moved out of the queue before the grant, so the new owner no longer counts as
    // waiting. Its connections are copied into the lock because the loop below still needs them.
    Waiter next = std::move(lock.waiters.front());
    lock.waiters.pop_front();
    const PyxLockAcquireResponsePacket granted =
        grant(key, lock, next.user, next.reqUuid, next.connections);
    for (int connection : next.connections) post(connection, granted);
  }

  // Four outcomes: the owner asking again gets success with the unchanged revision and ttl start,
  // and its connection joins those that are notified; a free lock is granted at once; a held lock
  // is refused; or, with the wait flag, the user is queued and gets a waiting notice in place of
  // an answer.
  Replies acquire(int connection, const std::string& user, const PyxLockAcquireRequestPacket& r) {
    const LockKey key{r.channel, r.lockName};
    auto it = locks.find(key);
    if (it == locks.end()) return answer(acquireAnswer(key, r.reqUuid, kLockCodeDoesNotExist));
    Lock& lock = it->second;
    if (lock.owner == user) {
      lock.ownerConnections.insert(connection);
      PyxLockAcquireResponsePacket again = acquireAnswer(key, r.reqUuid, kLockCodeSuccess);
      again.revision = lock.revision;
      return answer(again);
    }
    if (lock.owner.empty()) return answer(grant(key, lock, user, r.reqUuid, {connection}));
    if ((r.flags & kLockFlagWaitForLock) == 0) {
      cJSON* details = cJSON_CreateObject();
      cJSON_AddStringToObject(details, "_reason", "held by another user");
      // The milliseconds the holder has left: with a ttl of 10 seconds and 3000 ms passed since
      // the grant, 10000 - 3000 = 7000.
      cJSON_AddNumberToObject(details, "lease",
                              static_cast<double>(lock.grantedMs + lock.ttlSeconds * 1000 - now));
      cJSON_AddStringToObject(details, "owner", lock.owner.c_str());
      PyxLockAcquireResponsePacket refused = acquireAnswer(key, r.reqUuid, kLockCodeAcquireFailed);
      refused.errorDetails = printUnformatted(details);
      cJSON_Delete(details);
      return answer(refused);
    }
    Waiter* waiter = nullptr;
    for (Waiter& w : lock.waiters) {
      if (w.user == user) waiter = &w;
    }
    if (waiter == nullptr) {
      lock.waiters.push_back(Waiter{user, "", {}});
      waiter = &lock.waiters.back();
    }
    // An existing entry keeps its place in the queue, so asking again costs the user no turn.
    waiter->reqUuid = r.reqUuid;
    waiter->connections.insert(connection);
    return answer(notice(key, kLockNoticeWaiting));
  }

  Replies release(const std::string& user, const PyxLockReleaseRequestPacket& r) {
    const LockKey key{r.channel, r.lockName};
    auto it = locks.find(key);
    if (it != locks.end()) {
      Lock& lock = it->second;
      // Ownership is by user, not by connection: any connection of the user can release the lock.
      // For a user who is not the owner, a release withdraws from the queue instead.
      if (lock.owner == user) {
        takeBack(key, lock, false, kLockEventAcquiredOrReleased);
      } else {
        std::erase_if(lock.waiters, [&](const Waiter& w) { return w.user == user; });
      }
    }
    // Releasing what one does not hold changes nothing and succeeds, so that
    // the client's repeated releases of given-up locks come to an end.
    PyxLockReleaseResponsePacket out;
    out.channel = r.channel;
    out.lockName = r.lockName;
    out.reqUuid = r.reqUuid;
    out.code = kLockCodeSuccess;
    return answer(out);
  }

  uint32_t revoke(const PyxLockRevokeRequestPacket& r) {
    const LockKey key{r.channel, r.lockName};
    auto it = locks.find(key);
    if (it == locks.end()) return kLockCodeDoesNotExist;
    // The request must name the present holder, so a revoke that arrives after the lock changed
    // hands does not hit the new owner. The test for an empty owner keeps a request with an empty
    // name from matching a free lock.
    if (it->second.owner.empty() || it->second.owner != r.owner) return kLockCodeAcquireFailed;
    takeBack(key, it->second, true, kLockEventAcquiredOrReleased);
    return kLockCodeSuccess;
  }

  uint32_t remove(const LockKey& key) {
    auto it = locks.find(key);
    if (it == locks.end()) return kLockCodeDoesNotExist;
    Lock& lock = it->second;
    // Holder and waiters are told differently: the holder's connections get the expiry notice,
    // while each waiter gets the final answer to its pending acquire, under its own uuid, so that
    // it does not wait on a lock that is gone.
    for (int connection : lock.ownerConnections) {
      post(connection, notice(key, kLockNoticeExpired));
    }
    for (const Waiter& w : lock.waiters) {
      for (int connection : w.connections) {
        post(connection, acquireAnswer(key, w.reqUuid, kLockCodeDoesNotExist));
      }
    }
    // The removal event shows the lock without an owner but with its last revision. It is built
    // before the erase, after which `lock` no longer refers to anything.
    lock.owner.clear();
    lockEvent(key.first, kLockEventRemoved, {element(key.second, lock)});
    locks.erase(it);
    return kLockCodeSuccess;
  }

  PyxLockList channelLocks(const std::string& channel) const {
    PyxLockList list;
    for (const auto& [key, lock] : locks) {
      if (key.first == channel) list.push_back(element(key.second, lock));
    }
    return list;
  }

  void expireDue() {
    for (auto& [key, lock] : locks) {
      // A lock expires at its ttl exactly: with 10 seconds it is still held 9999 ms after the
      // grant and lost at 10000. A waiter that takes over is granted at the new time, so one long
      // jump ends one holder's turn, not the whole queue's. takeBack changes entries in place and
      // leaves `locks` itself alone, which keeps this loop valid.
      if (!lock.owner.empty() &&
          now - lock.grantedMs >= static_cast<int64_t>(lock.ttlSeconds) * 1000) {
        takeBack(key, lock, true, kLockEventExpired);
      }
    }
  }
};

namespace {

using State = FakeEdgeStorage::State;

// Installs a handler of requests of class `Request` on `uri`: the request is
// read, its connection's user looked up (packets of connections that did not
// log in are dropped), then `serve` runs under the state's lock.
template <class Request, class Serve>
void install(PacketServer& server, const std::shared_ptr<State>& state, uint16_t uri, Serve serve) {
  // The handler keeps its own reference to the state, so the mutex and the alive flag can still be
  // read after FakeEdgeStorage is destroyed.
  server.setHandler(kPyxService, uri, [state, uri, serve](const PacketServer::Packet& p) {
    Replies replies;
    Request request;
    // The order matters: an unreadable frame returns before enter, so it needs no leave.
    if (!readFrame(p.frame, request) || !state->enter()) return replies;
    const std::string user = state->userOf(p.connection);
    if (!user.empty()) {
      state->run([&] {
        // Counted before the answering test, so a test can see requests arrive while answers are
        // switched off.
        state->counts[uri]++;
        if (state->answering) replies = serve(*state, p.connection, user, request);
      });
    }
    state->leave();
    return replies;
  });
}

// As install, for requests answered once per (user, `keyOf(request)`).
template <class Request, class KeyOf, class Serve>
void installOnce(PacketServer& server, const std::shared_ptr<State>& state, uint16_t uri,
                 KeyOf keyOf, Serve serve) {
  install<Request>(server, state, uri,
                   [uri, keyOf, serve](State& s, int connection, const std::string& user,
                                       const Request& request) {
                     const std::string requestKey = keyOf(request);
                     // Without a key there is nothing to recognise a repeat by, so each such
                     // request is carried out.
                     if (requestKey.empty()) return serve(s, connection, user, request);
                     const std::string key = std::to_string(uri) + ":" + user + ":" + requestKey;
                     auto done = s.answered.find(key);
                     // A repeat gets the first answer, failures included, even if the state has
                     // changed since. It does not run `serve`, so it publishes no second event and
                     // raises no revision.
                     if (done != s.answered.end()) return done->second;
                     Replies replies = serve(s, connection, user, request);
                     s.answered[key] = replies;
                     return replies;
                   });
}

}  // namespace

FakeEdgeStorage::FakeEdgeStorage(PacketServer& server, UserOf userOf, Push push)
    : state_(std::make_shared<State>()) {
  state_->userOf = std::move(userOf);
  state_->push = std::move(push);

  // ---- metadata ----
  auto writeKey = [](const PyxMetadataWriteBody& r) { return r.requestKey; };
  auto serveWrite = [](bool clear) {
    return [clear](State& s, int, const std::string& user, const PyxMetadataWriteBody& r) {
      PyxMetadataModifyResponsePacket out;
      out.requestId = r.requestId;
      out.code = s.write(r, clear, user);
      return answer(out);
    };
  };
  // Modify and clear share one serving function and differ in the flag passed to write. The URI is
  // part of the recorded key, so the same request key used for both does not mix up their answers.
  installOnce<PyxMetadataModifyRequestPacket>(server, state_, kUriMetadataModifyRequest, writeKey,
                                              serveWrite(false));
  installOnce<PyxMetadataClearRequestPacket>(server, state_, kUriMetadataClearRequest, writeKey,
                                             serveWrite(true));
  install<PyxMetadataGetRequestPacket>(
      server, state_, kUriMetadataGetRequest,
      [](State& s, int, const std::string&, const PyxMetadataGetRequestPacket& r) {
        PyxMetadataGetResponsePacket out;
        out.target = r.target;
        // Reading a target that was not written yet creates an empty document, which is answered
        // as {"_rev":0} with success.
        out.json = s.documentJson(s.docs[DocKey{(r.flags & kMetadataFlagChannel) != 0, r.target}]);
        out.requestId = r.requestId;
        out.code = kMetadataCodeSuccess;
        return answer(out);
      });
  install<PyxMetadataSubscribeRequestPacket>(
      server, state_, kUriMetadataSubscribeRequest,
      [](State& s, int connection, const std::string&, const PyxMetadataSubscribeRequestPacket& r) {
        const bool channel = (r.flags & kMetadataFlagChannel) != 0;
        // Subscribing sends no document, unlike a lock subscription with its snapshot; the first
        // event comes with the next successful write.
        s.docSubscribers[DocKey{channel, r.target}].insert(connection);
        PyxMetadataSubscribeResponsePacket out;
        out.target = r.target;
        out.requestId = r.requestId;
        out.flags = (channel ? kMetadataFlagChannel : 0) | kMetadataFlagAlways;
        out.code = kMetadataCodeSuccess;
        return answer(out);
      });
  install<PyxMetadataUnsubscribeRequestPacket>(
      server, state_, kUriMetadataUnsubscribeRequest,
      [](State& s, int connection, const std::string&,
         const PyxMetadataUnsubscribeRequestPacket& r) {
        s.docSubscribers[DocKey{(r.flags & kMetadataFlagChannel) != 0, r.target}].erase(connection);
        return Replies{};
      });

  // ---- locks ----
  auto uuidOf = [](const auto& r) { return r.channel + "/" + r.lockName + "/" + r.reqUuid; };
  installOnce<PyxLockSetRequestPacket>(
      server, state_, kUriLockSetRequest, uuidOf,
      [](State& s, int, const std::string&, const PyxLockSetRequestPacket& r) {
        PyxLockSetResponsePacket out;
        out.channel = r.channel;
        out.lockName = r.lockName;
        out.reqUuid = r.reqUuid;
        const LockKey key{r.channel, r.lockName};
        // Setting a lock that exists changes neither its ttl nor its holder.
        if (s.locks.count(key) != 0) {
          out.code = kLockCodeAlreadyExists;
        } else {
          Lock& lock = s.locks[key];
          lock.ttlSeconds = r.ttl;
          lock.revision = s.nextLockRevision++;
          s.lockEvent(r.channel, kLockEventSet, {State::element(r.lockName, lock)});
          out.code = kLockCodeSuccess;
        }
        return answer(out);
      });
  installOnce<PyxLockRemoveRequestPacket>(
      server, state_, kUriLockRemoveRequest, uuidOf,
      [](State& s, int, const std::string&, const PyxLockRemoveRequestPacket& r) {
        PyxLockRemoveResponsePacket out;
        out.channel = r.channel;
        out.lockName = r.lockName;
        out.reqUuid = r.reqUuid;
        out.code = s.remove(LockKey{r.channel, r.lockName});
        return answer(out);
      });
  installOnce<PyxLockRevokeRequestPacket>(
      server, state_, kUriLockRevokeRequest, uuidOf,
      [](State& s, int, const std::string&, const PyxLockRevokeRequestPacket& r) {
        PyxLockRevokeResponsePacket out;
        out.channel = r.channel;
        out.lockName = r.lockName;
        out.reqUuid = r.reqUuid;
        out.code = s.revoke(r);
        return answer(out);
      });
  install<PyxLockAcquireRequestPacket>(
      server, state_, kUriLockAcquireRequest,
      [](State& s, int connection, const std::string& user, const PyxLockAcquireRequestPacket& r) {
        return s.acquire(connection, user, r);
      });
  install<PyxLockReleaseRequestPacket>(
      server, state_, kUriLockReleaseRequest,
      [](State& s, int, const std::string& user, const PyxLockReleaseRequestPacket& r) {
        return s.release(user, r);
      });
  install<PyxGetLocksRequestPacket>(
      server, state_, kUriGetLocksRequest,
      [](State& s, int, const std::string&, const PyxGetLocksRequestPacket& r) {
        PyxGetLocksResponsePacket out;
        out.channel = r.channel;
        out.requestId = r.requestId;
        out.code = kLockCodeSuccess;
        out.locks = s.channelLocks(r.channel);
        return answer(out);
      });
  install<PyxLockSubscribeRequestPacket>(
      server, state_, kUriLockSubscribeRequest,
      [](State& s, int connection, const std::string&, const PyxLockSubscribeRequestPacket& r) {
        s.lockSubscribers[r.channel].insert(connection);
        PyxLockEventPacket snapshot;
        snapshot.channel = r.channel;
        snapshot.locks = s.channelLocks(r.channel);
        snapshot.type = kLockEventSnapshot;
        // Posted and registered under the same hold of mu, so no change can fall between the
        // snapshot and the first later event. The snapshot is pushed before the handler returns
        // the answer.
        s.post(connection, snapshot);
        PyxLockSubscribeResponsePacket out;
        out.channel = r.channel;
        out.requestId = r.requestId;
        out.code = kLockCodeSuccess;
        return answer(out);
      });
  install<PyxLockUnsubscribeRequestPacket>(
      server, state_, kUriLockUnsubscribeRequest,
      [](State& s, int connection, const std::string&, const PyxLockUnsubscribeRequestPacket& r) {
        s.lockSubscribers[r.channel].erase(connection);
        return Replies{};
      });
}

FakeEdgeStorage::~FakeEdgeStorage() {
  // New calls are turned away from here on, and those already inside are waited for, so userOf and
  // push are not called once this returns. Destroying the object from within either callback would
  // wait for itself.
  std::unique_lock<std::mutex> lock(state_->mu);
  state_->alive = false;
  state_->idle.wait(lock, [this] { return state_->inFlight == 0; });
}

void FakeEdgeStorage::advanceTime(std::chrono::milliseconds elapsed) {
  if (!state_->enter()) return;
  state_->run([&] {
    // The clock moves and the due locks expire in one step under mu, so no request sees the new
    // time with an overdue holder.
    state_->now += elapsed.count();
    state_->expireDue();
  });
  state_->leave();
}

void FakeEdgeStorage::setAnswering(bool answering) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->answering = answering;
}

int64_t FakeEdgeStorage::nowMs() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->now;
}

void FakeEdgeStorage::onLogout(int connection, bool releaseLocks) {
  if (!state_->enter()) return;
  // userOf must still know the connection at this point. If it gives an empty name, the
  // subscriptions are dropped but locks and queues stay as they are.
  const std::string user = state_->userOf(connection);
  state_->run([&] {
    State& s = *state_;
    for (auto& [key, connections] : s.docSubscribers) connections.erase(connection);
    for (auto& [channel, connections] : s.lockSubscribers) connections.erase(connection);
    // Leaves the body, not the function, so the call to leave below still runs.
    if (user.empty()) return;
    for (auto& [key, lock] : s.locks) {
      // Goes by user, so it also withdraws waits made over the user's other connections. With
      // releaseLocks false, held locks stay with the user until they expire or are released,
      // revoked or removed.
      std::erase_if(lock.waiters, [&](const Waiter& w) { return w.user == user; });
      if (releaseLocks && lock.owner == user) {
        s.takeBack(key, lock, false, kLockEventAcquiredOrReleased);
      }
    }
  });
  state_->leave();
}

std::string FakeEdgeStorage::lockOwner(const std::string& channelKey,
                                       const std::string& lockName) const {
  std::lock_guard<std::mutex> lock(state_->mu);
  auto it = state_->locks.find(LockKey{channelKey, lockName});
  return it == state_->locks.end() ? std::string() : it->second.owner;
}

bool FakeEdgeStorage::hasLock(const std::string& channelKey, const std::string& lockName) const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->locks.count(LockKey{channelKey, lockName}) != 0;
}

std::vector<std::string> FakeEdgeStorage::lockWaiters(const std::string& channelKey,
                                                      const std::string& lockName) const {
  std::lock_guard<std::mutex> lock(state_->mu);
  std::vector<std::string> out;
  auto it = state_->locks.find(LockKey{channelKey, lockName});
  if (it != state_->locks.end()) {
    for (const Waiter& w : it->second.waiters) out.push_back(w.user);
  }
  return out;
}

std::string FakeEdgeStorage::metadataJson(bool channel, const std::string& target) const {
  std::lock_guard<std::mutex> lock(state_->mu);
  auto it = state_->docs.find(DocKey{channel, target});
  // Looks the document up without creating it, and gives the same text for a missing one as a get
  // request would.
  return state_->documentJson(it == state_->docs.end() ? Document{} : it->second);
}

std::vector<int> FakeEdgeStorage::metadataSubscribers(bool channel,
                                                      const std::string& target) const {
  std::lock_guard<std::mutex> lock(state_->mu);
  auto it = state_->docSubscribers.find(DocKey{channel, target});
  if (it == state_->docSubscribers.end()) return {};
  return std::vector<int>(it->second.begin(), it->second.end());
}

size_t FakeEdgeStorage::requestCount(uint16_t uri) const {
  std::lock_guard<std::mutex> lock(state_->mu);
  auto it = state_->counts.find(uri);
  return it == state_->counts.end() ? 0 : it->second;
}

}  // namespace zorva::testing
