#include "pyx/link/server_list.h"

#include <algorithm>

#include "base/log/log.h"

namespace zorva::pyx {

namespace {

constexpr char kServerListTag[] = "[pyx-ls]";

// Host part only: the same host on two ports is one server.
bool sameHost(const ip::sockaddr_t& a, const ip::sockaddr_t& b) {
  ip::sockaddr_t x = a;
  ip::sockaddr_t y = b;
  if (x.sa.sa_family == AF_INET) x.v4.sin_port = 0;
  if (x.sa.sa_family == AF_INET6) x.v6.sin6_port = 0;
  if (y.sa.sa_family == AF_INET) y.v4.sin_port = 0;
  if (y.sa.sa_family == AF_INET6) y.v6.sin6_port = 0;
  return ip::isSameSocketAddress(x, y);
}

// Position in `list` of the index whose entry has `address`; list.end() when none.
std::vector<size_t>::iterator findIn(std::vector<size_t>& list, const PyxEnvServers& servers,
                                     const ip::sockaddr_t& address) {
  return std::find_if(list.begin(), list.end(),
                      [&](size_t i) { return sameHost(servers.all[i].address, address); });
}

bool containsIn(const std::vector<size_t>& list, const PyxEnvServers& servers,
                const ip::sockaddr_t& address) {
  return std::any_of(list.begin(), list.end(),
                     [&](size_t i) { return sameHost(servers.all[i].address, address); });
}

}  // namespace

PyxServerList::PyxServerList() {
  envs_[0];
  envs_[1];
}

void PyxServerList::emptyEnv(PyxEnvServers& servers) { servers = PyxEnvServers{}; }

void PyxServerList::updateServerList(const std::vector<PyxEdgeServerRecord>& records,
                                     const std::string& area, bool restricted) {
  base::log(base::kLogInfo, "%s update server list(size: %zu), area: %s", kServerListTag,
            records.size(), area.c_str());
  if (area.empty()) {
    base::log(base::kLogError, "%s update server list receive empty area, ignore invocation",
              kServerListTag);
    return;
  }
  if (area != area_) {
    area_ = area;
    emptyEnv(envs_[0]);
    emptyEnv(envs_[1]);
  }
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    PyxServerEntry entry;
    entry.address = ip::parseAddress(it->ip, it->port);
    entry.ticket = it->ticket;
    if (!enableKnownServer(entry)) addServer(entry);
  }
  if (restricted && !records.empty()) {
    for (auto& [env, servers] : envs_) servers.restricted = true;
  }
}

bool PyxServerList::enableKnownServer(const PyxServerEntry& entry) {
  const std::string ipText = ip::socketAddressToString(entry.address);
  const int port = ip::addressPort(entry.address);
  for (auto& [env, servers] : envs_) {
    auto d = findIn(servers.disabled, servers, entry.address);
    if (d != servers.disabled.end()) {
      base::log(base::kLogInfo,
                "%s disabled server become available: env %d, all size: %zu, avail size: %zu, IP : "
                "%s:%d.",
                kServerListTag, env, servers.all.size(), servers.available.size(), ipText.c_str(),
                port);
      const size_t index = *d;
      servers.disabled.erase(d);
      servers.available.push_back(index);
      return true;
    }
    if (containsIn(servers.available, servers, entry.address) ||
        containsIn(servers.inUse, servers, entry.address)) {
      base::log(base::kLogInfo, "%s existing server, no need to add, IP : %s:%d.", kServerListTag,
                ipText.c_str(), port);
      return true;
    }
  }
  return false;
}

void PyxServerList::addServer(const PyxServerEntry& entry) {
  const std::string ipText = ip::socketAddressToString(entry.address);
  const int port = ip::addressPort(entry.address);
  for (auto& [env, servers] : envs_) {
    servers.all.push_back(entry);
    servers.available.push_back(servers.all.size() - 1);
    base::log(
        base::kLogInfo, "%s add new server: env %d, all size: %zu, avail size: %zu, IP : %s:%d.",
        kServerListTag, env, servers.all.size(), servers.available.size(), ipText.c_str(), port);
  }
}

bool PyxServerList::isInUseAnywhere(const ip::sockaddr_t& address) const {
  return std::any_of(envs_.begin(), envs_.end(),
                     [&](const auto& e) { return containsIn(e.second.inUse, e.second, address); });
}

bool PyxServerList::anyInUse() const {
  return std::any_of(envs_.begin(), envs_.end(),
                     [](const auto& e) { return !e.second.inUse.empty(); });
}

PyxServerList::Selection PyxServerList::selectServer(uint8_t env, ip::sockaddr_t& address, std::string& ticket) {
  auto found = envs_.find(env);
  if (found == envs_.end()) return Selection::kNone;
  PyxEnvServers& servers = found->second;
  base::log(base::kLogDebug, "%s area_:%s, the env list count %zu", kServerListTag, area_.c_str(),
            envs_.size());
  if (!servers.inUse.empty()) {
    const std::string inUse = ip::addressToString(servers.all[servers.inUse.front()].address);
    base::log(base::kLogDebug, "%s the env %d is in use, server: %s", kServerListTag, env,
              inUse.c_str());
    return Selection::kInUse;
  }
  for (auto it = servers.available.begin(); it != servers.available.end(); ++it) {
    const PyxServerEntry& entry = servers.all[*it];
    if (servers.restricted && !entry.selectable) continue;
    if (isInUseAnywhere(entry.address)) {
      const std::string text = ip::addressToString(entry.address);
      base::log(base::kLogInfo, "%s server: %s is in use, ignored", kServerListTag, text.c_str());
      continue;
    }
    address = entry.address;
    ticket = entry.ticket;
    servers.inUse.push_back(*it);
    servers.available.erase(it);
    return Selection::kSelected;
  }
  base::log(base::kLogInfo, "%s env %d, no available server can be selected, %zu in list",
            kServerListTag, env, servers.available.size());
  if (!anyInUse()) {
    for (auto& [index, each] : envs_) {
      each.available.clear();
      each.disabled.clear();
      each.inUse.clear();
      for (size_t i = 0; i < each.all.size(); ++i) each.available.push_back(i);
    }
  }
  return Selection::kNone;
}

void PyxServerList::disableServer(uint8_t env, const ip::sockaddr_t& address) {
  auto found = envs_.find(env);
  const std::string text = ip::addressToString(address);
  if (found == envs_.end()) {
    base::log(base::kLogWarning, "%s env %d, failure server %s cannot find in inuse list",
              kServerListTag, env, text.c_str());
    return;
  }
  PyxEnvServers& servers = found->second;
  auto it = findIn(servers.inUse, servers, address);
  if (it == servers.inUse.end()) {
    base::log(base::kLogWarning, "%s env %d, failure server %s cannot find in inuse list",
              kServerListTag, env, text.c_str());
    return;
  }
  base::log(base::kLogWarning, "%s env %d, failure server %s is disabled due to failed to login.",
            kServerListTag, env, text.c_str());
  servers.disabled.push_back(*it);
  servers.inUse.erase(it);
}

bool PyxServerList::isLogging(uint8_t env, const ip::sockaddr_t& address) const {
  auto found = envs_.find(env);
  return found != envs_.end() && containsIn(found->second.inUse, found->second, address);
}

void PyxServerList::setTicket(const std::string& ticket) {
  for (auto& [env, servers] : envs_) {
    for (auto& entry : servers.all) entry.ticket = ticket;
  }
}

void PyxServerList::resetAll() {
  for (auto& [env, servers] : envs_) emptyEnv(servers);
}

const PyxEnvServers* PyxServerList::envForTest(uint8_t env) const {
  auto found = envs_.find(env);
  return found == envs_.end() ? nullptr : &found->second;
}

}  // namespace zorva::pyx
