// A scripted lookup client for the edge-server controller: it follows the
// call bank's `refreshVosList` as the real one does, records every request
// the controller makes of it, and answers with the address lists a test
// hands it (emitted on the bank's `vocsEvent`).
#ifndef ZP_TESTS_FAKES_VOS_SCRIPTED_LOOKUP_H
#define ZP_TESTS_FAKES_VOS_SCRIPTED_LOOKUP_H

#include <functional>
#include <string>
#include <vector>

#include "base/address.h"
#include "base/signal.h"
#include "rtc/call/call_signals.h"
#include "rtc/signaling/vos_controller.h"

namespace zorva::rtc::vos_script {

// What the lookup double saw; outlives it (the controller owns the double).
struct LookupLog {
  // Reasons of refreshVosList emits, then of direct heavy reconnections, as
  // "refresh:<n>" and "heavy:<n>", in order; "multi" for the multi-address
  // reconnection.
  std::vector<std::string> requests;
  struct Refresh {
    std::string ticket;
    std::vector<VosTicketServer> servers;
    bool localAp = false;
  };
  std::vector<Refresh> refreshes;
  std::vector<std::string> parsedTexts;
  std::vector<std::pair<std::string, int>> wanIps;
  bool refreshNeeded = false;
};

class ScriptedLookup : public VosAddressLookup, public base::SignalReceiver {
 public:
  ScriptedLookup(LookupLog& log, CallSignals& bank) : log_(log), bank_(bank) {
    bank.refreshVosList.connect(this, [this](HeavyReconnectionReason r) {
      log_.requests.push_back("refresh:" + std::to_string(static_cast<int>(r)));
    });
  }

  void heavyReconnect(HeavyReconnectionReason reason) override {
    log_.requests.push_back("heavy:" + std::to_string(static_cast<int>(reason)));
  }
  void heavyReconnectForMultiIp() override { log_.requests.push_back("multi"); }
  void refreshTicket(const std::string& ticket, const std::vector<VosTicketServer>& servers,
                     bool localAp) override {
    log_.refreshes.push_back({ticket, servers, localAp});
  }
  // "host:port" with IPv6 in brackets; texts without a port, with port 0 or
  // with unbracketed IPv6 are left out.
  protocol::vos_address_list parseAddressStrings(const std::vector<std::string>& texts,
                                                 const std::string&, const std::string&,
                                                 uint16_t obfuscation) override {
    protocol::vos_address_list out;
    for (const std::string& t : texts) {
      log_.parsedTexts.push_back(t);
      std::string host;
      uint16_t port = 0;
      if (!ip::splitHostPort(t, host, port) || port == 0) continue;
      protocol::vos_address a;
      a.ip = host;
      a.port = port;
      a.obfuscationPort = obfuscation;
      out.push_back(a);
    }
    return out;
  }
  void updateWanIp(const std::string& ip, int type) override { log_.wanIps.emplace_back(ip, type); }
  bool isRefreshNeeded() override { return log_.refreshNeeded; }

  // An answer of the access points.
  void answer(const signal::VocsEventData& event) { bank_.vocsEvent(event); }

 private:
  LookupLog& log_;
  CallSignals& bank_;
};

// An address-list element for tests.
inline protocol::vos_address vosServer(const std::string& ip, uint16_t port,
                                       const std::string& ticket = "t",
                                       uint16_t obfuscation = 0) {
  protocol::vos_address a;
  a.ip = ip;
  a.port = port;
  a.ticket = ticket;
  a.obfuscationPort = obfuscation;
  return a;
}

}  // namespace zorva::rtc::vos_script

#endif  // ZP_TESTS_FAKES_VOS_SCRIPTED_LOOKUP_H
