#include "commons/report_envelope_pack.h"

#include "commons/proto/message.pb-c.h"

namespace zorva::commons {

void packEnvelope(int32_t id, std::string_view inner, std::string& out) {
  // The envelope only borrows `inner` while it is packed: the inner bytes
  // are written once, straight into `out`.
  Zorva__Pb__Message__Message envelope = ZORVA__PB__MESSAGE__MESSAGE__INIT;
  envelope.id = id;
  if (!inner.empty()) {
    envelope.msg.len = inner.size();
    envelope.msg.data = reinterpret_cast<uint8_t*>(const_cast<char*>(inner.data()));
  }
  out.resize(zorva__pb__message__message__get_packed_size(&envelope));
  if (!out.empty()) {
    zorva__pb__message__message__pack(&envelope, reinterpret_cast<uint8_t*>(out.data()));
  }
}

std::string packEnvelope(int32_t id, std::string_view inner) {
  std::string out;
  packEnvelope(id, inner, out);
  return out;
}

}  // namespace zorva::commons
