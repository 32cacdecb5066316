// The edge servers of the messaging service as the access points returned
// them, handed out to the two link environments so that environment 0 and
// environment 1 never log in to the same host at the same time. A server that
// failed a login is disabled until the next update or until an environment
// runs dry while no environment holds a server; then everything is offered
// again.
//
// Servers are told apart by host address only: two entries differing only in
// port are the same server.
//
// Thread: main queue only (the link controller is its only user).
#ifndef ZP_PYX_LINK_SERVER_LIST_H
#define ZP_PYX_LINK_SERVER_LIST_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/address.h"

namespace zorva::pyx {

// One edge server of an access-point answer: IP text, port (host order) and
// the login ticket that came with it.
struct PyxEdgeServerRecord {
  std::string ip;
  uint16_t port = 0;
  std::string ticket;
};

struct PyxServerEntry {
  ip::sockaddr_t address{};
  std::string ticket;
  // Every entry made from an edge record may be given out, restricted
  // answer or not.
  bool selectable = true;
};

// The lists of one environment. `available`, `disabled` and `inUse` hold
// indices into `all`, which only grows until the environment is emptied; an
// index is in at most one of the three.
struct PyxEnvServers {
  std::vector<PyxServerEntry> all;
  std::vector<size_t> available;
  std::vector<size_t> disabled;
  std::vector<size_t> inUse;
  // Set when the environment took servers from a restricted answer; cleared
  // only when the environment is emptied.
  bool restricted = false;
};

class PyxServerList {
 public:
  PyxServerList();

  // Takes the servers of one access-point answer. An empty `area` is
  // ignored. A new area forgets every server first. Records are taken from
  // the last to the first, so the answer's last server is offered first;
  // a known server keeps its place (a disabled one becomes available again),
  // an unknown one is added to both environments.
  void updateServerList(const std::vector<PyxEdgeServerRecord>& records, const std::string& area,
                        bool restricted = false);
  // What selectServer did.
  enum class Selection {
    // A server was handed to `env`: `address` and `ticket` (which may be
    // empty) are set and a login should start.
    kSelected,
    // `env` already holds a server: outputs untouched, no new login.
    kInUse,
    // Nothing could be given out (then, if no environment holds a server,
    // every environment is refilled for the next call). Also for an env
    // other than 0 and 1.
    kNone,
  };
  Selection selectServer(uint8_t env, ip::sockaddr_t& address, std::string& ticket);
  // Moves `address` (compared without port) from the in-use list of `env`
  // to its disabled list; an address not in use there is only logged.
  void disableServer(uint8_t env, const ip::sockaddr_t& address);
  // True when `address` is in the in-use list of `env`.
  bool isLogging(uint8_t env, const ip::sockaddr_t& address) const;
  // Every entry of every environment takes `ticket`.
  void setTicket(const std::string& ticket);
  // Forgets every server until the next update.
  void resetAll();

  const std::string& area() const { return area_; }
  // Read-only view for tests and diagnostics; null for an unknown env.
  const PyxEnvServers* envForTest(uint8_t env) const;

 private:
  bool enableKnownServer(const PyxServerEntry& entry);
  void addServer(const PyxServerEntry& entry);
  bool isInUseAnywhere(const ip::sockaddr_t& address) const;
  bool anyInUse() const;
  void emptyEnv(PyxEnvServers& servers);

  // Main queue only.
  std::map<uint8_t, PyxEnvServers> envs_;
  std::string area_;
};

}  // namespace zorva::pyx

#endif  // ZP_PYX_LINK_SERVER_LIST_H
