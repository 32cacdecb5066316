/*
 * Converts between records and the two layers sent on the wire: JSON text and the framed packets
 * that carry it. On the way out, a build function turns a record into one line of JSON, the caller
 * stores it in a packet's string field, and packToString frames the packet. On the way in,
 * unmarshall restores the strings and the matching read function parses the JSON into a record.
 * The functions share no state, so any of them can be called on its own.
 */
#include "ap/worker_manager_messages.h"

#include <algorithm>

#include "base/packer.h"
#include "commons/json_value.h"

namespace zorva::ap {

namespace {

using commons::JsonValue;
using ::commons::packer;
using ::commons::unpacker;

JsonValue newObject() {
  JsonValue v;
  v.setObject();
  return v;
}

// One compact line: raw newlines and tabs (never inside strings, where they
// are escaped) are dropped.
std::string printOneLine(const JsonValue& v) {
  std::string text = v.toString(false);
  text.erase(
      std::remove_if(text.begin(), text.end(), [](char c) { return c == '\n' || c == '\t'; }),
      text.end());
  return text;
}

// The value goes through c_str(), so it ends at its first zero byte.
void putString(JsonValue& v, const char* key, const std::string& value) {
  v.setString(key, value.c_str());
}

// A double holds whole numbers exactly only up to 2^53 (9007199254740992). A millisecond time such
// as 1700000000000 stays exact, but 9007199254740993 would be written as 9007199254740992.
void putU64(JsonValue& v, const char* key, uint64_t value) {
  v.setDouble(key, static_cast<double>(value));
}

// Both relay builders call this before adding clientRequest, so a key added or moved here changes
// the start and update texts as well as the control texts.
void putHeader(JsonValue& v, const MediaRelayHeader& h) {
  putString(v, "appId", h.appId);
  putString(v, "cname", h.cname);
  putString(v, "uid", h.uid);
  putString(v, "sdkVersion", h.sdkVersion);
  putString(v, "sid", h.sid);
  v.setUint("seq", h.seq);
  putU64(v, "ts", h.ts);
  v.setUint("requestId", h.requestId);
  v.setBool("allocate", h.allocate);
}

std::string readString(const JsonValue& v, const char* key) { return v.getString(key, ""); }

// Also reads ts and serverTs, so these hold at most 32 bits, while the built requests write ts
// from a 64-bit field. Do not compare the two directly.
uint32_t readU32(const JsonValue& v, const char* key) { return v.getUint(key, 0); }

}  // namespace

// ---- packets ------------------------------------------------------------------

void WorkerManagerApRequest::marshall(packer& pk) const {
  // The base part comes first, then the strings. They are told apart by position alone, so the
  // push order here and the pop order in unmarshall must change together.
  packet::marshall(pk);
  pk.pushString(serviceName);
  pk.pushString(request);
}

void WorkerManagerApRequest::unmarshall(unpacker& up) {
  packet::unmarshall(up);
  serviceName = up.popString();
  request = up.popString();
}

void WorkerManagerApResponse::marshall(packer& pk) const {
  packet::marshall(pk);
  pk.pushString(text);
  pk.pushString(answer);
}

void WorkerManagerApResponse::unmarshall(unpacker& up) {
  packet::unmarshall(up);
  // text has to be popped even by a caller that wants only answer, because popping it is what
  // moves the reader on to answer.
  text = up.popString();
  answer = up.popString();
}

void WorkerCommandPacket::marshall(packer& pk) const {
  packet::marshall(pk);
  pk.pushString(json);
}

void WorkerCommandPacket::unmarshall(unpacker& up) {
  packet::unmarshall(up);
  json = up.popString();
}

std::string packToString(const ::commons::packet& message) {
  packer pk;
  message.pack(pk);
  // A packet that failed to pack yields an empty string, never a partial frame, so callers can
  // test for empty.
  if (!pk.ok() || pk.length() == 0) return {};
  // The explicit length keeps zero bytes inside the binary frame, and the copy outlives pk, which
  // owns the buffer.
  return std::string(reinterpret_cast<const char*>(pk.message()), pk.length());
}

// ---- JSON messages built ----------------------------------------------------------

std::string buildWorkerAllocateRequest(const WorkerAllocateRequest& r) {
  JsonValue v = newObject();
  putString(v, "command", r.command);
  putString(v, "sid", r.sid);
  putString(v, "appId", r.appId);
  putString(v, "uid", r.uid);
  // The token is written in clear, so the returned text must be masked before it is logged.
  putString(v, "appToken", r.appToken);
  putString(v, "cname", r.cname);
  putU64(v, "ts", r.ts);
  v.setUint("seq", r.seq);
  v.setUint("requestId", r.requestId);
  return printOneLine(v);
}

std::string buildMediaRelayRequest(const MediaRelayRequest& r) {
  const MediaRelayClientRequest& c = r.clientRequest;
  JsonValue dests;
  // Made an array before the loop, so that a request without destinations still carries an empty
  // array under destChannelInfos.
  dests.setArray();
  for (const MediaRelayDestChannel& d : c.destChannelInfos) {
    JsonValue dest = newObject();
    putString(dest, "channelName", d.channelName);
    putString(dest, "robotUid", d.robotUid);
    putString(dest, "token", d.token);
    // dest gives up its value here and must not be used afterwards; each pass starts with a new
    // object.
    dests.append(dest.release());
  }
  JsonValue client = newObject();
  putString(client, "command", c.command);
  putString(client, "type", c.type);
  putString(client, "channelName", c.channelName);
  putString(client, "uid", c.uid);
  putString(client, "token", c.token);
  putString(client, "robotUid", c.robotUid);
  putString(client, "serviceType", c.serviceType);
  putString(client, "version", c.version);
  client.setInt("channelRelayId", c.channelRelayId);
  client.setBool("hasVideo", c.hasVideo);
  client.setUint("width", c.width);
  client.setUint("height", c.height);
  client.setValue("destChannelInfos", dests);

  JsonValue v = newObject();
  putHeader(v, r.header);
  v.setValue("clientRequest", client);
  return printOneLine(v);
}

// Names the relay by channelRelayId alone: channels, tokens and video size are not sent again.
std::string buildMediaRelayControlRequest(const MediaRelayControlRequest& r) {
  JsonValue client = newObject();
  putString(client, "command", r.clientRequest.command);
  putString(client, "serviceType", r.clientRequest.serviceType);
  putString(client, "version", r.clientRequest.version);
  client.setInt("channelRelayId", r.clientRequest.channelRelayId);

  JsonValue v = newObject();
  putHeader(v, r.header);
  v.setValue("clientRequest", client);
  return printOneLine(v);
}

// Does not use putHeader, since a ping has no seq, sdkVersion or allocate and puts command among
// the identity keys.
std::string buildWorkerPing(const WorkerPing& p) {
  JsonValue v = newObject();
  putString(v, "appId", p.appId);
  putString(v, "cname", p.cname);
  putString(v, "uid", p.uid);
  putString(v, "command", p.command);
  putString(v, "sid", p.sid);
  putU64(v, "ts", p.ts);
  v.setUint("requestId", p.requestId);
  return printOneLine(v);
}

// ---- JSON messages read --------------------------------------------------------------

int readWorkerAllocateResponse(const std::string& json, WorkerAllocateResponse& out) {
  // Resetting first keeps the servers and ticket of an earlier answer from surviving in a reused
  // record when the new text does not parse.
  out = WorkerAllocateResponse();
  JsonValue v;
  // The result is 0 here too, and code stays 0, so neither tells unparsable text from an answer
  // whose code is 0.
  if (!v.parseText(json)) return 0;
  out.sid = readString(v, "sid");
  out.ts = readU32(v, "ts");
  out.seq = readU32(v, "seq");
  out.cname = readString(v, "cname");
  out.requestId = readU32(v, "requestId");
  out.code = readU32(v, "code");
  out.reason = readString(v, "reason");
  out.vid = readU32(v, "vid");
  out.serverTs = readU32(v, "serverTs");
  out.workerToken = readString(v, "workerToken");
  out.appTicket = readString(v, "appTicket");
  const JsonValue servers = v.getArray("servers");
  for (JsonValue entry = servers.children(); entry.isValid(); entry = entry.next()) {
    WorkerServer server;
    // An entry that is not an object still adds a record. For example, ["x", {"tcp": 4000}] gives
    // two servers, the first with an empty address and both ports 0, the second with tcp 4000 and
    // an empty address. Users of the list must expect empty addresses.
    if (entry.isObject()) {
      server.address = readString(entry, "address");
      server.tcp = readU32(entry, "tcp");
      server.tcps = readU32(entry, "tcps");
    }
    out.servers.push_back(std::move(server));
  }
  return 0;
}

// Keeps command, which the allocate record has no field for, so this record can show which kind of
// answer arrived.
int readRenewTicketResponse(const std::string& json, RenewTicketResponse& out) {
  out = RenewTicketResponse();
  JsonValue v;
  if (!v.parseText(json)) return 0;
  out.command = readString(v, "command");
  out.sid = readString(v, "sid");
  out.ts = readU32(v, "ts");
  out.seq = readU32(v, "seq");
  out.cname = readString(v, "cname");
  out.requestId = readU32(v, "requestId");
  out.code = readU32(v, "code");
  out.reason = readString(v, "reason");
  out.serverTs = readU32(v, "serverTs");
  out.appTicket = readString(v, "appTicket");
  return 0;
}

namespace {

// The members every server reply starts with.
template <typename Reply>
void readReplyHead(const JsonValue& v, Reply& out) {
  // A template because the reply records share these field names but no base type.
  out.command = readString(v, "command");
  out.seq = readU32(v, "seq");
  out.cname = readString(v, "cname");
  out.code = readU32(v, "code");
  out.reason = readString(v, "reason");
  out.requestId = readU32(v, "requestId");
}

}  // namespace

int readServerResponseMessage(const std::string& json, ServerResponseMessage& out) {
  out = ServerResponseMessage();
  JsonValue v;
  if (!v.parseText(json)) return 0;
  readReplyHead(v, out);
  const JsonValue inner = v.getObject("serverResponse");
  // Without an inner object, result stays 0, the same as a result sent as 0. The inner command is
  // separate from the outer one read above.
  if (inner.isObject()) {
    out.serverResponse.command = readString(inner, "command");
    out.serverResponse.result = readU32(inner, "result");
  }
  return 0;
}

int readServerStatusMessage(const std::string& json, ServerStatusMessage& out) {
  out = ServerStatusMessage();
  JsonValue v;
  if (!v.parseText(json)) return 0;
  readReplyHead(v, out);
  const JsonValue inner = v.getObject("serverStatus");
  if (inner.isObject()) {
    out.serverStatus.command = readString(inner, "command");
    out.serverStatus.state = readU32(inner, "state");
    out.serverStatus.channelName = readString(inner, "channelName");
  }
  return 0;
}

// Reads its own keys instead of using readReplyHead, as a pong record has no seq, code or reason.
int readWorkerPong(const std::string& json, WorkerPong& out) {
  out = WorkerPong();
  JsonValue v;
  if (!v.parseText(json)) return 0;
  out.command = readString(v, "command");
  out.sid = readString(v, "sid");
  out.cname = readString(v, "cname");
  out.requestId = readU32(v, "requestId");
  out.uid = readString(v, "uid");
  return 0;
}

}  // namespace zorva::ap
