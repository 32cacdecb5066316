#include "base/packet.h"

#include <utility>

#include "base/packer.h"

namespace commons {

packet::~packet() = default;

void packet::unmarshall(unpacker& up) {
  service_ = up.popUint16();
  uri_ = up.popUint16();
}

void packet::marshall(packer& pk) const {
  pk.pushUint16(service_);
  pk.pushUint16(uri_);
}

packer& packet::pack(packer& pk) const {
  marshall(pk);
  pk.pack();
  return pk;
}

struct UriHandlerTable::Entry {
  Factory factory;
  Handler handler;
};

UriHandlerTable::UriHandlerTable() = default;
UriHandlerTable::~UriHandlerTable() = default;

bool UriHandlerTable::registerHandler(uint16_t uri, Factory factory, Handler handler) {
  if (factory == nullptr || !handler) return false;
  if (entries_.contains(uri)) return false;
  entries_.emplace(uri, std::make_shared<const Entry>(Entry{factory, std::move(handler)}));
  return true;
}

bool UriHandlerTable::dispatch(void* context, unpacker& up, uint16_t uri, bool flag) {
  const auto it = entries_.find(uri);
  if (it == entries_.end()) return false;
  // Held here: the handler may end the table and its entries.
  const std::shared_ptr<const Entry> entry = it->second;
  std::unique_ptr<packet> message = entry->factory();
  if (!message) return false;
  message->unmarshall(up);
  if (!up.ok()) return false;
  entry->handler(*message, context, flag);
  return true;
}

bool UriHandlerTable::dispatch(void* context, unpacker& up, uint16_t /*service*/, uint16_t uri,
                               bool flag) {
  return dispatch(context, up, uri, flag);
}

}  // namespace commons
