#include "rtc/signaling/vos_controller.h"

#include <algorithm>
#include <utility>

#include "base/log/log.h"
#include "base/xpal_wrappers.h"
#include "rtc/signaling/vos_events.h"
#include "xpal/xpal.h"

namespace zorva::rtc {

VosController::VosController(Hooks hooks) : hooks_(std::move(hooks)) {}

VosController::~VosController() {
  *alive_ = false;
  clients_.clear();
  retired_.clear();
}

template <typename F>
void VosController::forEachClient(F&& f) {
  // A client released inside a send stays alive until the next turn; at
  // worst the one after it misses this send.
  for (size_t i = 0; i < clients_.size(); ++i) f(*clients_[i]);
}

void VosController::retire(std::unique_ptr<VosClientInterface> client) {
  retired_.push_back(std::move(client));
  const int queue = xpal_mpq_main();
  if (queue <= 0) return;  // kept until the controller goes
  base::runOnQueue(queue, 0, "VosController::retire", [this, alive = alive_](uint64_t, void*) {
    if (*alive) retired_.clear();
  });
}

void VosController::reinitializeVoses() {
  while (clients_.size() < static_cast<size_t>(targetClientCount_)) {
    if (createVosClient() < 0) return;
  }
  while (clients_.size() > static_cast<size_t>(targetClientCount_)) {
    VosClientInterface* victim = clients_.back().get();
    for (auto it = clients_.rbegin(); it != clients_.rend(); ++it) {
      if (!(*it)->isJoined()) {
        victim = it->get();
        break;
      }
    }
    shutDownClient(victim);
  }
}

int VosController::createVosClient() {
  int index = 0;
  while (std::any_of(clients_.begin(), clients_.end(),
                     [index](const auto& c) { return c->getChannelIndex() == index; })) {
    ++index;
  }
  const bool multipath = hooks_.clientKindSwitch && hooks_.clientKindSwitch();
  if (multipath != clientKindFlag_) {
    heavyReconnect(heavy_reason::kClientKindMismatch);
    return -1;
  }
  const ClientFactory& factory = multipath ? hooks_.makeMultipathClient : hooks_.makeClassicClient;
  std::unique_ptr<VosClientInterface> client = factory ? factory(index) : nullptr;
  if (!client) return -1;
  clients_.push_back(std::move(client));
  return index;
}

void VosController::shutDownClient(VosClientInterface* client) {
  auto it = std::find_if(clients_.begin(), clients_.end(),
                         [client](const auto& c) { return c.get() == client; });
  if (it == clients_.end()) return;
  const int index = client->getChannelIndex();
  base::log(base::kLogInfo, "[vos] shut down vos %d", index);
  std::unique_ptr<VosClientInterface> owned = std::move(*it);
  clients_.erase(it);
  retire(std::move(owned));
  if (hooks_.onVosClientEvent) hooks_.onVosClientEvent(index, 20);
}

void VosController::dropActiveClients() {
  cid_ = 0;
  if (clients_.empty()) return;
  ClientList dropped = std::move(clients_);
  clients_.clear();
  for (auto& c : dropped) retire(std::move(c));
  if (hooks_.onVosClientEvent) hooks_.onVosClientEvent(-1, 20);
}

void VosController::heavyReconnect(HeavyReconnectionReason reason) {
  primary_.clear();
  dropActiveClients();
  localApMode_ = false;
  if (hooks_.lookupHeavyReconnect) hooks_.lookupHeavyReconnect(reason);
}

std::vector<AddressTuple> VosController::buildJoinPaths(
    const ip::sockaddr_t& server, const ip::sockaddr_t& secondServer,
    const std::vector<std::string>& firstLocal, const std::vector<std::string>& secondLocal,
    const VosRouteInfo& route, bool& vpn) {
  vpn = false;
  std::vector<AddressTuple> paths;
  if (firstLocal.size() + secondLocal.size() <= 1 || route.vpn) {
    vpn = firstLocal.size() + secondLocal.size() > 1;
    paths.push_back(AddressTuple{ip::sockaddr_t{}, server, 2});
    return paths;
  }
  paths.push_back(AddressTuple{route.local, server, 2});
  const std::string defaultText = ip::socketAddressToString(route.local);
  for (const std::string& text : firstLocal) {
    const ip::sockaddr_t local = ip::parseAddress(text, 0);
    const std::string canonical = ip::socketAddressToString(local);
    if (canonical.empty() || canonical == defaultText) continue;
    paths.push_back(AddressTuple{local, server, 2});
  }
  for (const std::string& text : secondLocal) {
    const ip::sockaddr_t local = ip::parseAddress(text, 0);
    if (ip::socketAddressToString(local).empty()) continue;
    paths.push_back(AddressTuple{local, secondServer, 5});
  }
  return paths;
}

void VosController::sendStreamMessage(DataStreamPacket& packet) {
  forEachClient([&](VosClientInterface& c) { c.sendStreamMessage(packet); });
}
void VosController::sendDataStreamState(VosDataStreamState& state) {
  forEachClient([&](VosClientInterface& c) { c.sendDataStreamState(state); });
}
void VosController::sendMediaPacket(const std::string& packet) {
  forEachClient([&](VosClientInterface& c) { c.sendMediaPacket(packet); });
}
void VosController::sendBroadcastPacket(const ::commons::packet& packet) {
  forEachClient([&](VosClientInterface& c) { c.sendBroadcastPacket(packet); });
}
void VosController::sendUnicastPacket(const ::commons::packet& packet) {
  forEachClient([&](VosClientInterface& c) { c.sendUnicastPacket(packet); });
}
void VosController::sendRelayPacket(const ::commons::packet& packet) {
  forEachClient([&](VosClientInterface& c) { c.sendRelayPacket(packet); });
}
void VosController::sendControlRelayPacket(const ::commons::packet& packet) {
  forEachClient([&](VosClientInterface& c) { c.sendControlRelayPacket(packet); });
}
void VosController::sendPeerMessage(const std::string& message) {
  forEachClient([&](VosClientInterface& c) { c.sendPeerMessage(message); });
}
void VosController::changeClientRole() {
  forEachClient([](VosClientInterface& c) { c.changeClientRole(); });
}
void VosController::sendUsePyxReq(uint32_t flags) {
  forEachClient([flags](VosClientInterface& c) { c.sendUsePyxReq(flags); });
}

int VosController::setAudioFrameParams(uint8_t count, uint8_t reducedCount) {
  return clients_.empty() ? 0 : clients_.front()->setAudioFrameParams(count, reducedCount);
}
int VosController::getAudioFrameParams(uint8_t& count, uint8_t& reducedCount) {
  return clients_.empty() ? 0 : clients_.front()->getAudioFrameParams(count, reducedCount);
}
int VosController::publishDataStream(const VosStreamParams& params) {
  return clients_.empty() ? 2 : clients_.front()->publishDataStream(params);
}
int VosController::unpublishDataStream(const VosStreamParams& params) {
  return clients_.empty() ? 2 : clients_.front()->unpublishDataStream(params);
}
int VosController::sendDataStream(const VosStreamParams& params) {
  return clients_.empty() ? 2 : clients_.front()->sendDataStream(params);
}

bool VosController::anyJoined() const {
  return std::any_of(clients_.begin(), clients_.end(), [](const auto& c) { return c->isJoined(); });
}

uint16_t VosController::minRtt() const {
  uint16_t best = 0;
  for (const auto& c : clients_) {
    if (!c->isLocalMediaEnabled()) continue;
    const uint16_t rtt = c->getRtt();
    if (rtt != 0 && (best == 0 || rtt < best)) best = rtt;
  }
  return best;
}

int VosController::countJoinedMediaEnabled() const {
  return static_cast<int>(std::count_if(clients_.begin(), clients_.end(), [](const auto& c) {
    return c->isJoined() && c->isLocalMediaEnabled();
  }));
}

int VosController::firstNativeHandle() const {
  for (const auto& c : clients_) {
    const int handle = c->getNativeHandle();
    if (handle != -1) return handle;
  }
  return -1;
}

std::vector<std::shared_ptr<base::ILeaveMessageSender>> VosController::collectClientTransports()
    const {
  std::vector<std::shared_ptr<base::ILeaveMessageSender>> out;
  for (const auto& c : clients_) {
    if (auto t = c->getTransport()) out.push_back(std::move(t));
  }
  return out;
}

}  // namespace zorva::rtc
