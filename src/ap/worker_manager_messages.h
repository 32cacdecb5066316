// The messages of the worker manager channel: three packets of the signalling
// framing (base/packer.h) and the JSON texts carried in them.
//
// WorkerManagerApRequest (service 0, uri 14), the body of an access-point
// request of access-point service 8:
//
//   | field       | encoding                                   |
//   |-------------|--------------------------------------------|
//   | serviceName | string ("tele_channel" for the media relay)|
//   | request     | string: a WorkerAllocateRequest JSON text  |
//
// WorkerManagerApResponse (service 0, uri 4), the inner answer of access-point
// service 8:
//
//   | field  | encoding                                    |
//   |--------|---------------------------------------------|
//   | text   | string                                      |
//   | answer | string: a WorkerAllocateResponse (or renew- |
//   |        | ticket) JSON text                           |
//
// WorkerCommandPacket (service 1000, uri 1000), both ways on the link to the
// worker: one string, a JSON command text.
//
// Built JSON texts are one compact line with the keys in the order of the
// record's fields. Readers never fail: text that does not parse, a missing
// key or a key of another type leaves the field at its default ("" or 0);
// numbers are read as JSON numbers cut to u32.
#ifndef ZP_AP_WORKER_MANAGER_MESSAGES_H
#define ZP_AP_WORKER_MANAGER_MESSAGES_H

#include <cstdint>
#include <string>
#include <vector>

#include "base/packet.h"

namespace zorva::ap {

inline constexpr uint16_t kWorkerManagerApRequestUri = 14;
inline constexpr uint16_t kWorkerManagerApResponseUri = 4;
// The access-point service id that worker manager requests travel under.
inline constexpr uint32_t kWorkerManagerApServiceId = 8;
inline constexpr uint16_t kWorkerCommandService = 1000;
inline constexpr uint16_t kWorkerCommandUri = 1000;
inline constexpr char kWorkerManagerServiceName[] = "tele_channel";

// ---- packets ------------------------------------------------------------------

class WorkerManagerApRequest : public ::commons::packet {
 public:
  WorkerManagerApRequest() : packet(0, kWorkerManagerApRequestUri) {}
  void marshall(::commons::packer& pk) const override;
  void unmarshall(::commons::unpacker& up) override;
  uint16_t uri() const override { return kWorkerManagerApRequestUri; }

  std::string serviceName;
  std::string request;
};

class WorkerManagerApResponse : public ::commons::packet {
 public:
  WorkerManagerApResponse() : packet(0, kWorkerManagerApResponseUri) {}
  void marshall(::commons::packer& pk) const override;
  void unmarshall(::commons::unpacker& up) override;
  uint16_t uri() const override { return kWorkerManagerApResponseUri; }

  std::string text;
  std::string answer;
};

class WorkerCommandPacket : public ::commons::packet {
 public:
  WorkerCommandPacket() : packet(kWorkerCommandService, kWorkerCommandUri) {}
  void marshall(::commons::packer& pk) const override;
  void unmarshall(::commons::unpacker& up) override;
  uint16_t uri() const override { return kWorkerCommandUri; }

  std::string json;
};

// The framed bytes of `message` (length prefix included), as access-point
// requests carry inner messages; empty when the message does not fit the
// framing.
std::string packToString(const ::commons::packet& message);

// ---- JSON messages built ----------------------------------------------------------

// The request text of WorkerManagerApRequest. `appToken` is a secret.
struct WorkerAllocateRequest {
  std::string command;  // "convergeAllocateEdge" or "allocateEdge"
  std::string sid;
  std::string appId;
  std::string uid;
  std::string appToken;
  std::string cname;
  uint64_t ts = 0;
  uint32_t seq = 0;
  uint32_t requestId = 0;
};

struct MediaRelayDestChannel {
  std::string channelName;
  std::string robotUid;
  std::string token;  // a secret
};

struct MediaRelayClientRequest {
  std::string command;
  std::string type;  // "multi_channel" as the media relay sends it
  std::string channelName;
  std::string uid;
  std::string token;  // a secret
  std::string robotUid;
  std::string serviceType;
  std::string version;
  int32_t channelRelayId = 0;
  bool hasVideo = false;
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<MediaRelayDestChannel> destChannelInfos;
};

// The top-level fields shared by the relay commands.
struct MediaRelayHeader {
  std::string appId;
  std::string cname;
  std::string uid;
  std::string sdkVersion;
  std::string sid;
  uint32_t seq = 0;
  uint64_t ts = 0;
  uint32_t requestId = 0;
  bool allocate = false;
};

// "StartMediaRelay" and "UpdateMediaRelay".
struct MediaRelayRequest {
  MediaRelayHeader header;
  MediaRelayClientRequest clientRequest;
};

struct MediaRelayControlClientRequest {
  std::string command;
  std::string serviceType;
  std::string version;
  int32_t channelRelayId = 0;
};

// "ReconnectMediaRelay", "PauseMediaRelay", "ResumeMediaRelay",
// "StopMediaRelay".
struct MediaRelayControlRequest {
  MediaRelayHeader header;
  MediaRelayControlClientRequest clientRequest;
};

struct WorkerPing {
  std::string appId;
  std::string cname;
  std::string uid;
  std::string command;  // "ping"
  std::string sid;
  uint64_t ts = 0;
  uint32_t requestId = 0;
};

std::string buildWorkerAllocateRequest(const WorkerAllocateRequest& request);
std::string buildMediaRelayRequest(const MediaRelayRequest& request);
std::string buildMediaRelayControlRequest(const MediaRelayControlRequest& request);
std::string buildWorkerPing(const WorkerPing& ping);

// ---- JSON messages read --------------------------------------------------------------

struct WorkerServer {
  std::string address;
  uint32_t tcp = 0;
  uint32_t tcps = 0;
};

// The answer of WorkerManagerApResponse. `workerToken` and `appTicket` are
// secrets.
struct WorkerAllocateResponse {
  std::string sid;
  uint32_t ts = 0;
  uint32_t seq = 0;
  std::string cname;
  uint32_t requestId = 0;
  uint32_t code = 0;
  std::string reason;
  uint32_t vid = 0;
  uint32_t serverTs = 0;
  std::string workerToken;
  std::string appTicket;
  std::vector<WorkerServer> servers;
};

// An answer whose "command" is "renewTicket".
struct RenewTicketResponse {
  std::string command;
  std::string sid;
  uint32_t ts = 0;
  uint32_t seq = 0;
  std::string cname;
  uint32_t requestId = 0;
  uint32_t code = 0;
  std::string reason;
  uint32_t serverTs = 0;
  std::string appTicket;
};

// Command packet "serverResponse".
struct ServerResponseMessage {
  std::string command;
  uint32_t seq = 0;
  std::string cname;
  uint32_t code = 0;
  std::string reason;
  uint32_t requestId = 0;
  struct {
    std::string command;
    uint32_t result = 0;
  } serverResponse;
};

// Command packet "serverStatus".
struct ServerStatusMessage {
  std::string command;
  uint32_t seq = 0;
  std::string cname;
  uint32_t code = 0;
  std::string reason;
  uint32_t requestId = 0;
  struct {
    std::string command;
    uint32_t state = 0;
    std::string channelName;
  } serverStatus;
};

// Command packet "pong".
struct WorkerPong {
  std::string command;
  std::string sid;
  std::string cname;
  uint32_t requestId = 0;
  std::string uid;
};

// Each fills `out` (reset to defaults first) from `json`; always 0.
int readWorkerAllocateResponse(const std::string& json, WorkerAllocateResponse& out);
int readRenewTicketResponse(const std::string& json, RenewTicketResponse& out);
int readServerResponseMessage(const std::string& json, ServerResponseMessage& out);
int readServerStatusMessage(const std::string& json, ServerStatusMessage& out);
int readWorkerPong(const std::string& json, WorkerPong& out);

}  // namespace zorva::ap

#endif  // ZP_AP_WORKER_MANAGER_MESSAGES_H
