#include <memory>

#include "crdt_client/crdt_client.h"
#include "crdt_client/proxy_client/crsync.pb-c.h"
#include "xpal/xpal.h"

namespace zorva::crdt_client {

namespace {

std::string requestsPack(const ProtobufCMessage* message) {
  std::string out(protobuf_c_message_get_packed_size(message), '\0');
  protobuf_c_message_pack(message, reinterpret_cast<uint8_t*>(out.data()));
  return out;
}

std::string requestsBytes(const ProtobufCBinaryData& data) {
  return data.len == 0 ? std::string() : std::string(reinterpret_cast<const char*>(data.data), data.len);
}

// Decodes `body` when the code is 0 and completes the request of `seq`.
void requestsComplete(CoreProxyClient& session, uint16_t uri, uint64_t seq, uint16_t code,
                      const ProtobufCMessageDescriptor& descriptor, std::span<const uint8_t> body) {
  MessageHolder response;
  if (code == 0 && !response.decode(descriptor, body)) CoreProxyClient::logUndecodable(uri, seq);
  session.completeRequest(seq, code, response);
}

}  // namespace

void ConnectDatabaseReply::operator()(uint16_t code, MessageHolder& response) const {
  if (!fn_) return;
  if (code != 0) {
    fn_(code, {});
    return;
  }
  const auto* reply = response.as<Crsync__DatabaseRequest>(crsync__database_request__descriptor);
  if (reply == nullptr) {
    fn_(kReplyNotDecodable, {});
    return;
  }
  fn_(0, requestsBytes(reply->options));
}

void DisconnectDatabaseReply::operator()(uint16_t code, MessageHolder& response) const {
  if (!fn_) return;
  if (code == 0 && response.as<Crsync__DatabaseRequest>(crsync__database_request__descriptor) == nullptr) {
    fn_(kReplyNotDecodable);
    return;
  }
  fn_(code);
}

void QueryDocReply::operator()(uint16_t code, MessageHolder& response) const {
  if (!fn_) return;
  if (code != 0) {
    fn_(code, {}, 0, false);
    return;
  }
  const auto* reply = response.as<Crsync__QueryDocResponse>(crsync__query_doc_response__descriptor);
  if (reply == nullptr) {
    fn_(kReplyNotDecodable, {}, 0, false);
    return;
  }
  DocList docs;
  docs.reserve(reply->n_docs);
  for (size_t i = 0; i < reply->n_docs; ++i) {
    const Crsync__Document* doc = reply->docs[i];
    docs.emplace_back(doc->name, requestsBytes(doc->value));
  }
  fn_(0, std::move(docs), reply->count, reply->more != 0);
}

void CrdtClient::connectDatabase(const std::string& database, const std::string& options,
                                 ConnectDatabaseFn fn) {
  Crsync__DatabaseRequest request = CRSYNC__DATABASE_REQUEST__INIT;
  request.ts = xpal_time_ms();
  request.database = const_cast<char*>(database.c_str());
  if (!options.empty()) {
    request.options.data = reinterpret_cast<uint8_t*>(const_cast<char*>(options.data()));
    request.options.len = options.size();
  }
  session_.enqueueRequest(kUriConnectDatabase, requestsPack(&request.base),
                          ConnectDatabaseReply(std::move(fn)), true, 0, 0);
}

void CrdtClient::disconnectDatabase(const std::string& database, DisconnectDatabaseFn fn) {
  Crsync__DatabaseRequest request = CRSYNC__DATABASE_REQUEST__INIT;
  request.ts = xpal_time_ms();
  request.database = const_cast<char*>(database.c_str());
  session_.enqueueRequest(kUriDisconnectDatabase, requestsPack(&request.base),
                          DisconnectDatabaseReply(std::move(fn)), true, 0, 0);
}

int CrdtClient::queryDoc(const std::string& database, const std::string& collection,
                         const std::string& start, const std::string& end, int64_t limit,
                         bool keys_only, bool count_only, QueryDocFn fn) {
  Crsync__QueryDocRequest request = CRSYNC__QUERY_DOC_REQUEST__INIT;
  request.database = const_cast<char*>(database.c_str());
  request.collection = const_cast<char*>(collection.c_str());
  request.start = const_cast<char*>(start.c_str());
  request.end = const_cast<char*>(end.c_str());
  request.limit = limit;
  request.keysonly = keys_only;
  request.countonly = count_only;
  session_.enqueueRequest(kUriQueryDoc, requestsPack(&request.base), QueryDocReply(std::move(fn)), true,
                          0, 0);
  return 0;
}

void CrdtClient::setPermissionCallback(PermissionFn fn) {
  permission_ = std::move(fn);
  session_.connectedHandler = [this](std::span<const uint8_t> perm_json) {
    if (permission_) permission_(perm_json);
  };
}

bool CrdtClient::onSyncResponse(uint16_t uri, uint64_t seq, uint16_t code, std::span<const uint8_t> body) {
  switch (uri) {
    case kUriPermissionEvent: {
      // Without a decoded event there is no PermJson to hand on.
      if (code != 0 || !permission_) return true;
      MessageHolder event;
      if (!event.decode(crsync__permission_event__descriptor, body)) {
        CoreProxyClient::logUndecodable(uri, seq);
        return true;
      }
      const auto* decoded = event.as<Crsync__PermissionEvent>(crsync__permission_event__descriptor);
      permission_({decoded->permjson.data, decoded->permjson.len});
      return true;
    }
    case 403:
    case 405:
      requestsComplete(session_, uri, seq, code, crsync__database_request__descriptor, body);
      return true;
    case 406:
      requestsComplete(session_, uri, seq, code, crsync__query_doc_response__descriptor, body);
      return true;
    case 410:
      requestsComplete(session_, uri, seq, code, crsync__range_docs_response__descriptor, body);
      return true;
    case 411:
      requestsComplete(session_, uri, seq, code, crsync__get_doc_response__descriptor, body);
      return true;
    case 412:
      requestsComplete(session_, uri, seq, code, crsync__n1_qlquery_response__descriptor, body);
      return true;
    case 407:
    case 408:
    case 409:
    case 413: {
      MessageHolder none;
      session_.completeRequest(seq, code, none);
      return true;
    }
    default:
      return false;
  }
}

}  // namespace zorva::crdt_client
