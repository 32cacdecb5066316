// A fake access point on the loopback packet server: it reads each request
// packet (service 0, uri 88) and answers every inner request with the script
// of its inner uri (nothing for a uri without one). Requests are recorded, the
// first ones of the run, as many as the server records frames.
//
// Header-only: it speaks the access-point packets, so its users link the
// access-point library themselves.
//
// Thread-safe: every public function may be called from any thread; the
// handler runs on the packet server's thread.
#ifndef ZP_TESTS_FAKES_FAKE_ACCESS_POINT_H
#define ZP_TESTS_FAKES_FAKE_ACCESS_POINT_H

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ap/ap_edge_packets.h"
#include "ap/ap_protocol.h"
#include "ap/user_account_client.h"
#include "base/packer.h"
#include "fakes/packet_server.h"

namespace zorva::testing {

// 127.0.0.1 as the access point reports it.
inline const std::string kFakeApLoopbackWanIp("\x7f\x00\x00\x01", 4);

// The scripted answer to every inner request of one inner uri.
struct FakeApAnswer {
  uint32_t serviceId = 0;
  uint32_t code = 0;
  std::string wanIp = kFakeApLoopbackWanIp;
  ap::ApDetailMap detail;
  uint16_t innerUri = 0;
  std::string innerBody;
  bool silent = false;
};

// Answer scripts of the media lookup. The lookup (inner uri 12) is answered
// with a UniLbsResponse on service 1 or 17; the remote configuration
// (inner uri 16) on service 6; the ticket refresh (inner uri 20) with an
// ApEdgeResponsePacket (uri 11).
struct FakeLookupAnswer {
  uint32_t serviceId = 17;
  uint32_t code = 0;
  uint32_t cid = 77;
  uint32_t uid = 0;
  std::string ticket = "ticket-1";
  // Address bytes (4 or 16) and port of each edge server.
  std::vector<std::pair<std::string, uint16_t>> servers;
  ap::ApDetailMap details;
  // In place of `servers` for the callers asking under these uids
  // (scriptLookupPerUid only).
  std::map<uint32_t, std::vector<std::pair<std::string, uint16_t>>> serversForUid = {};
  // scriptLookupPerUid only: the lookups answered so are those asking for
  // one of these service ids; empty: every lookup. Lookups of other
  // services get the script of their uri, so one access point can send
  // media lookups and messaging lookups to different edges.
  std::vector<uint32_t> forServices = {};
  // scriptLookupPerUid only: a lookup asking for one of these service ids
  // is answered for that service with its edges (the classic and the
  // multipath media edge of one access point, say).
  std::map<uint32_t, std::vector<std::pair<std::string, uint16_t>>> serversForService = {};
  // scriptLookupPerUid only: each channel name gets a channel id of its
  // own, from `cid` up in the order the names are first asked for, as the
  // edges tell channels apart by it; false: `cid` for every channel.
  bool cidPerChannel = false;
};

inline FakeApAnswer fakeLookupAnswer(const FakeLookupAnswer& a) {
  ap::UniLbsResponse lbs;
  lbs.lbsValue = a.cid;
  lbs.uid = a.uid;
  lbs.ticket = a.ticket;
  for (const auto& [address, port] : a.servers) {
    lbs.servers.push_back(::commons::network::AddressTuple{address, port});
  }
  lbs.detail = a.details;
  FakeApAnswer answer;
  answer.serviceId = a.serviceId;
  answer.code = a.code;
  answer.innerUri = ap::kUniLbsResponseUri;
  answer.innerBody = ap::packApMessage(lbs);
  return answer;
}

// The remote-configuration answer: service 6, uri 7; the body is handed to
// the configuration service as it stands.
inline FakeApAnswer fakeRemoteConfigAnswer(std::string body = "tds") {
  FakeApAnswer answer;
  answer.serviceId = 6;
  answer.innerUri = 7;
  answer.innerBody = std::move(body);
  return answer;
}

inline FakeApAnswer fakeTicketRefreshAnswer(uint32_t serviceId, const std::string& ticket,
                                            uint32_t code = 0) {
  ap::ApEdgeResponsePacket packet;
  packet.ticket = ticket;
  FakeApAnswer answer;
  answer.serviceId = serviceId;
  answer.code = code;
  answer.innerUri = ap::kUriApEdgeResponse;
  answer.innerBody = ap::packApMessage(packet);
  return answer;
}

class FakeAccessPoint {
 public:
  FakeAccessPoint() : FakeAccessPoint(PacketServer::Options{}) {}
  explicit FakeAccessPoint(PacketServer::Options options)
      : recordLimit_(options.record_limit), server_(std::move(options)) {
    server_.setHandler(ap::kApService, ap::kApRequestUri, [this](const PacketServer::Packet& p) {
      std::vector<PacketServer::Reply> replies;
      ::commons::unpacker up(p.frame.data(), p.frame.size());
      uint16_t service = 0;
      uint16_t uri = 0;
      ap::AccessPointRequestPacket request;
      if (!up.readHeader(service, uri)) return replies;
      request.unmarshall(up);
      if (!up.ok()) return replies;
      std::lock_guard<std::mutex> lock(mutex_);
      if (requests_.size() < recordLimit_) requests_.push_back(request);
      for (const ap::ApInnerMessage& inner : request.requests) {
        FakeApAnswer echoed;
        const FakeApAnswer* found = nullptr;
        if ((inner.uri == ap::kSuaV2RequestUri || inner.uri == ap::kSuaV3RequestUri) &&
            nextAccountUid_ != 0) {
          // A uid of its own per account, in the form asked.
          const bool v3 = inner.uri == ap::kSuaV3RequestUri;
          ap::SuaRequest sua(v3);
          if (!ap::unpackApMessage(inner.body, sua)) continue;
          const auto [entry, added] = accountUids_.emplace(sua.userAccount, nextAccountUid_);
          if (added) ++nextAccountUid_;
          ap::SuaResponse answer(v3);
          answer.appId = request.appId;
          answer.userAccount = sua.userAccount;
          answer.uid = entry->second;
          if (v3) answer.ticket = "account-ticket";
          echoed.serviceId = ap::kSuaServiceId;
          echoed.innerUri = v3 ? ap::kSuaV3ResponseUri : ap::kSuaV2ResponseUri;
          echoed.innerBody = ap::packApMessage(answer);
          found = &echoed;
        }
        ap::UniLbsRequest lbs;
        const bool lbsRead = inner.uri == ap::kUniLbsRequestUri && lookupPerUid_ &&
                             ap::unpackApMessage(inner.body, lbs);
        if (found == nullptr && inner.uri == ap::kUniLbsRequestUri && lookupPerUid_ &&
            (lookupPerUid_->forServices.empty() ||
             (lbsRead && asksForOneOf(lbs, lookupPerUid_->forServices)))) {
          // Each caller is sent to the edges under the uid it asked for.
          FakeLookupAnswer a = *lookupPerUid_;
          if (lbsRead) a.uid = lbs.uid;
          if (lbsRead && a.cidPerChannel) {
            const uint32_t next = a.cid + static_cast<uint32_t>(channelCids_.size());
            a.cid = channelCids_.emplace(lbs.channelName, next).first->second;
          }
          if (lbsRead) {
            for (uint32_t id : lbs.serviceIds) {
              const auto edges = a.serversForService.find(id);
              if (edges == a.serversForService.end()) continue;
              a.serviceId = id;
              a.servers = edges->second;
              break;
            }
          }
          if (const auto own = a.serversForUid.find(a.uid); own != a.serversForUid.end()) a.servers = own->second;
          echoed = fakeLookupAnswer(a);
          found = &echoed;
        } else if (found == nullptr) {
          const auto hook = answerers_.find(inner.uri);
          if (hook != answerers_.end()) {
            echoed = hook->second(request, inner);
            found = &echoed;
          } else {
            const auto it = script_.find(inner.uri);
            if (it != script_.end()) found = &it->second;
          }
        }
        if (found == nullptr || found->silent) continue;
        const FakeApAnswer& a = *found;
        ap::AccessPointResponsePacket response;
        response.opid = request.opid;
        response.serviceId = a.serviceId;
        response.code = a.code;
        response.wanIp = a.wanIp;
        response.detail = a.detail;
        response.response = ap::ApInnerMessage{a.innerUri, a.innerBody};
        replies.push_back(PacketServer::Reply{bytesOf(response), {}});
      }
      return replies;
    });
  }

  void script(uint16_t innerUri, FakeApAnswer answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    script_[innerUri] = std::move(answer);
  }
  // The media lookup's scripts: lookup, remote configuration, ticket refresh.
  void scriptLookup(const FakeLookupAnswer& answer) {
    script(ap::kUniLbsRequestUri, fakeLookupAnswer(answer));
  }
  // Answers every lookup with `answer` and the uid of the lookup request, so
  // callers of one channel keep their own uids.
  void scriptLookupPerUid(const FakeLookupAnswer& answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    lookupPerUid_ = std::make_unique<FakeLookupAnswer>(answer);
    channelCids_.clear();
  }
  // Answers each inner request of `innerUri` with what `answer` makes of
  // it (silent: no answer), in place of a fixed script. `answer` runs on the
  // server's thread with the access point's lock held: it must not call
  // the access point.
  using Answerer = std::function<FakeApAnswer(const ap::AccessPointRequestPacket& request,
                                              const ap::ApInnerMessage& inner)>;
  void answerWith(uint16_t innerUri, Answerer answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    answerers_[innerUri] = std::move(answer);
  }
  // The channel id the media lookups give `channelName` (cidPerChannel),
  // given now when no lookup asked for it yet, so that a server that names
  // channels (a relay worker) and the edges agree; 0 without a per-uid
  // lookup script.
  uint32_t channelIdOf(const std::string& channelName) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!lookupPerUid_) return 0;
    if (!lookupPerUid_->cidPerChannel) return lookupPerUid_->cid;
    const uint32_t next = lookupPerUid_->cid + static_cast<uint32_t>(channelCids_.size());
    return channelCids_.emplace(channelName, next).first->second;
  }
  void scriptRemoteConfig() { script(16, fakeRemoteConfigAnswer()); }
  static bool asksForOneOf(const ap::UniLbsRequest& lbs, const std::vector<uint32_t>& services) {
    for (uint32_t id : lbs.serviceIds) {
      for (uint32_t wanted : services) {
        if (id == wanted) return true;
      }
    }
    return false;
  }
  // Answers every user-account request (either form) with a uid of the
  // account's own, the first account getting `firstUid` (not 0), the next
  // one more, and so on; an account asked again gets its uid again.
  void answerUserAccounts(uint32_t firstUid) {
    std::lock_guard<std::mutex> lock(mutex_);
    nextAccountUid_ = firstUid;
  }
  void scriptTicketRefresh(uint32_t serviceId, const std::string& ticket) {
    script(ap::kUriApEdgeRequest, fakeTicketRefreshAnswer(serviceId, ticket));
  }
  std::vector<ap::AccessPointRequestPacket> requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  // Inner requests of `innerUri` received so far, in order.
  std::vector<ap::ApInnerMessage> inner(uint16_t innerUri) const {
    std::vector<ap::ApInnerMessage> out;
    std::lock_guard<std::mutex> lock(mutex_);
    for (const ap::AccessPointRequestPacket& r : requests_)
      for (const ap::ApInnerMessage& m : r.requests)
        if (m.uri == innerUri) out.push_back(m);
    return out;
  }
  PacketServer& server() { return server_; }

  // The whole frame of a packet, length prefix included.
  static std::vector<uint8_t> bytesOf(const ::commons::packet& p) {
    ::commons::packer pk;
    p.pack(pk);
    return std::vector<uint8_t>(pk.message(), pk.message() + pk.length());
  }

 private:
  mutable std::mutex mutex_;
  std::map<uint16_t, FakeApAnswer> script_;
  std::map<uint16_t, Answerer> answerers_;
  std::unique_ptr<FakeLookupAnswer> lookupPerUid_;
  // The channel id of each channel name asked for (cidPerChannel).
  std::map<std::string, uint32_t> channelCids_;
  uint32_t nextAccountUid_ = 0;
  std::map<std::string, uint32_t> accountUids_;
  // Requests kept for requests() and inner(): the first ones, as many as
  // the server keeps frames, so that a long run does not grow the fake.
  const size_t recordLimit_;
  std::vector<ap::AccessPointRequestPacket> requests_;
  // Last: its thread runs the handler, so it stops before the rest goes.
  PacketServer server_;
};

}  // namespace zorva::testing

#endif  // ZP_TESTS_FAKES_FAKE_ACCESS_POINT_H
