// fake-service: the test fakes of the messaging service, run standalone on
// loopback for the demo and for trying the client by hand.
//
//   fake-service [--ipv6] [--ap-port PORT [--ca-out FILE]] [--watch TEXT]...
//                [--report-out FILE]
//
// Starts the fake access point and the fake messaging edge (logins, ping,
// message-channel joins, message relay, offline messages, history, metadata,
// locks and the document sync of the clients' presence, which completes
// their logins) on ports the system picks. The sync service measures the clients' keep-alives on the
// process's monotonic clock and, once a second, marks "_expired" the
// presence documents of clients unheard for their keep-alive time, so the
// other members see them time out. It prints
//
//   access point on 127.0.0.1 port N
//   access point on 127.0.0.1 tcp port N
//   edge on 127.0.0.1 port M
//   edge on 127.0.0.1 udp port U
//
// (with ::1 under --ipv6, and no UDP line), then serves until SIGINT or
// SIGTERM. The access point listens on UDP and TCP at the one port N, as a
// client asks its one given port over both at once. Port U is the edge over the universal transport (protocol type
// 0): a client with "pyx.link_address0" ["127.0.0.1", U] reaches the same
// edge, its sessions without link encryption. The access point answers every edge-address request with
// the edge's address and a ticket. The access point's port is its UDP port
// (the client asks over UDP first); a client reaches it with the parameters
// "pyx.reg_ap_address" ["127.0.0.1", N] and "pyx.link_address0" /
// "pyx.link_address1" ["127.0.0.1", M], over plain TCP
// ("pyx.link_encryption" false). Every app id, user and token is accepted.
// The edge relays a message channel's messages to the other connections
// that joined the channel (a client's subscribe joins it). With --watch,
// each publish that reaches the edge is reported on one line, saying
// whether its payload holds one of the watched texts as it stands:
// evidence of what crosses the wire.
//
// The fake media edge (its multipath listener, relaying media and data
// streams between the sessions of one channel) serves the clients' stream
// channels; it prints
//
//   media edge on 127.0.0.1 udp port P
//
// (IPv4 only), and, each time a subscriber's stream status comes to ask
// for data streams of a publisher,
//
//   media edge: uid S takes data streams of uid P
//
// and the access points answer every lookup of the multipath
// media service (17) with it, under the uid the caller asked for and with a
// channel id of the channel name's own (both edges relay within a channel,
// known by that id); a client
// names it with "pyx.vos_address" ["127.0.0.1", P]. The same edge serves
// classic edge clients over plain UDP, relaying between the members of a
// channel as the multipath listener does; it prints
//
//   classic media edge on 127.0.0.1 udp port C
//
// and the access points answer lookups of the classic media service (1)
// with it. Every datagram and stream frame the media edge gets is read as
// an edge frame; on stopping it prints
//
//   media edge: N undecodable frames
//
// with the count of those it could not read (0 when the clients spoke the
// protocol throughout).
//
// With --ap-port a second, private access point listens at the fixed port
// PORT of 127.0.0.1: a client whose private configuration names the
// loopback host asks there, over TCP or over the universal transport (UDP,
// bridged to the TCP side), which proves itself with a certificate of the
// test certificate authority for the library's default access-point name.
// --ca-out writes that
// authority's certificate (PEM) to FILE for the clients to trust
// ("rtc.trusted_root_certificates"). It prints
//
//   private access point on 127.0.0.1 port PORT
//
// and answers as the other access point does. PORT must be free: the
// process stops when it cannot listen there.
//
// Last, the parameters of each kind of client, ready to paste (the
// examples take them as they stand; examples/example_settings.h makes them):
//
//   messaging over udp: protocolType 0, parameters {...}
//   messaging over tcp: protocolType 1, parameters {...}
//   call on the multipath edge: parameters {...}
//   call on the classic edge: parameters {...}
//
// (no UDP messaging line under --ipv6, no call lines without the media edge).
//
// The last-mile probe server (pongs, probe data at the rate a client asks
// for, and the rates it received from the client) prints
//
//   probe server on 127.0.0.1 udp port L
//
// (IPv4 only) and the access points answer the clients' probe lookups
// (service 9) with it. It keeps the time on the system's monotonic clock,
// the clock the clients' probe messages carry.
//
// The cross-channel relay worker (TCP, the worker command packets; see
// tests/fakes/fake_relay_worker_server.h) prints
//
//   relay worker on 127.0.0.1 tcp port W
//
// (IPv4 only, with the media edge), and the access points answer each
// relay worker request (access-point service 8) with it; every route it
// opens or closes the media edge carries (the relayed user's streams in the
// destination channel), each reported on a line
//
//   relay worker: uid S of SOURCE into DEST as uid D
//   relay worker: uid S of SOURCE out of DEST
//
// The report server (the fake of the servers the library's reports go to,
// over UDP and TCP, acknowledging every report packet) prints
//
//   report server on 127.0.0.1 udp port R
//   report server on 127.0.0.1 tcp port S
//
// A client sends its reports there with "rtc.report.specific_servers"
// ["127.0.0.1:R"] and "rtc.report.link_type" 0. With --report-out every
// report packet it receives is appended to FILE as received (the whole
// frame, length prefix first), so that what left the clients can be decoded
// afterwards.
#include <arpa/inet.h>
#include <signal.h>

#include <time.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <cjson/cJSON.h>

#include "ap/ap_protocol.h"
#include "ap/worker_manager_messages.h"
#include "example_settings.h"
#include "fakes/fake_access_point.h"
#include "fakes/fake_edge.h"
#include "fakes/fake_edge_nyt.h"
#include "fakes/fake_media_edge.h"
#include "fakes/fake_media_edge_nyt.h"
#include "fakes/fake_probe_server.h"
#include "fakes/fake_relay_worker_server.h"
#include "fakes/fake_report_server.h"
#include "fakes/fake_sync_service.h"
#include "fakes/test_pki.h"
#include "pyx/link/session_ap_exchange.h"
#include "pyx/fake_channel_joins.h"
#include "pyx/message/message_packets.h"
#include "rtc/network_quality/lastmile_test_client.h"

namespace {

// The detail key of an edge-address answer that names the client's area.
constexpr uint32_t kDetailArea = 9;

// The name a client's access-point requests over the universal transport
// check the server's certificate against when none is configured.
constexpr char kPrivateApName[] = "ap.zorva.io";

volatile sig_atomic_t g_stop = 0;

void onSignal(int) { g_stop = 1; }

// The console configuration of the login answers: every feature the fake
// serves is switched on.
constexpr char kConsoleConfig[] =
    R"({"storage.enabled":"true","storage.channel_subscribe_enabled":"true",)"
    R"("storage.user_subscribe_enabled":"true","lock.enabled":"true","history.enabled":"true"})";

// The edge-address answer: two loopback addresses of the fake edge (one per
// link environment of a client, which never share a host), an area, and a
// ticket the fake edge accepts. With IPv6 the one loopback address is given.
zorva::testing::FakeApAnswer edgeAnswer(int family, uint16_t edgePort) {
  zorva::ap::UniLbsResponse lbs;
  lbs.ticket = "fake-service-ticket";
  if (family == AF_INET6) {
    std::string ip(16, '\0');
    ip[15] = 1;
    lbs.servers.push_back({ip, edgePort});
  } else {
    lbs.servers.push_back({std::string("\x7f\x00\x00\x01", 4), edgePort});
    lbs.servers.push_back({std::string("\x7f\x00\x00\x02", 4), edgePort});
  }
  lbs.detail[kDetailArea] = "GLOBAL";
  zorva::testing::FakeApAnswer answer;
  answer.serviceId = zorva::pyx::kPyxApServiceType;
  answer.innerUri = zorva::ap::kUniLbsResponseUri;
  const std::vector<uint8_t> body = zorva::testing::FakeAccessPoint::bytesOf(lbs);
  answer.innerBody.assign(body.begin(), body.end());
  return answer;
}

// The access point's answer to a relay worker request: the worker at
// `workerPort` for the relay service, echoing the request's ids; code 404
// (no such worker) for another service and 400 for a request that does not
// read.
zorva::testing::FakeApAnswer workerAllocation(const zorva::ap::ApInnerMessage& inner, uint16_t workerPort) {
  zorva::ap::WorkerManagerApRequest request;
  const bool read = zorva::ap::unpackApMessage(inner.body, request);
  cJSON* asked = read ? cJSON_Parse(request.request.c_str()) : nullptr;
  cJSON* answer = cJSON_CreateObject();
  for (const char* key : {"sid", "cname"}) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(asked, key);
    cJSON_AddStringToObject(answer, key, cJSON_IsString(item) ? item->valuestring : "");
  }
  for (const char* key : {"ts", "seq", "requestId"}) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(asked, key);
    cJSON_AddNumberToObject(answer, key, cJSON_IsNumber(item) ? item->valuedouble : 0);
  }
  const int code = asked == nullptr ? 400 : request.serviceName != zorva::ap::kWorkerManagerServiceName ? 404 : 200;
  cJSON_AddNumberToObject(answer, "code", code);
  cJSON_AddStringToObject(answer, "reason", code == 200 ? "success" : "no worker");
  cJSON_AddNumberToObject(answer, "vid", 0);
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  cJSON_AddNumberToObject(answer, "serverTs",
                          static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count()));
  cJSON_AddStringToObject(answer, "workerToken", "fake-worker-token");
  cJSON_AddStringToObject(answer, "appTicket", "fake-relay-ticket");
  cJSON* servers = cJSON_AddArrayToObject(answer, "servers");
  if (code == 200) {
    // Plain TCP only: the fake worker has no certificate for the worker
    // domain, so a client that asks for TLS finds no port of its mode.
    cJSON* worker = cJSON_CreateObject();
    cJSON_AddStringToObject(worker, "address", "127.0.0.1");
    cJSON_AddNumberToObject(worker, "tcp", workerPort);
    cJSON_AddNumberToObject(worker, "tcps", 0);
    cJSON_AddItemToArray(servers, worker);
  }
  char* printed = cJSON_PrintUnformatted(answer);
  zorva::ap::WorkerManagerApResponse response;
  response.text = code == 200 ? "success" : "failed";
  response.answer = printed != nullptr ? printed : "{}";
  cJSON_free(printed);
  cJSON_Delete(answer);
  cJSON_Delete(asked);
  zorva::testing::FakeApAnswer out;
  out.serviceId = zorva::ap::kWorkerManagerApServiceId;
  out.innerUri = zorva::ap::kWorkerManagerApResponseUri;
  out.innerBody = zorva::ap::packToString(response);
  return out;
}

// A port number of 1 to 65535; 0 for anything else.
uint16_t portArgument(const char* text) {
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value < 1 || value > 65535) return 0;
  return static_cast<uint16_t>(value);
}

}  // namespace

int main(int argc, char** argv) {
  int family = AF_INET;
  uint16_t apPort = 0;
  std::string caOut;
  std::string reportOut;
  std::vector<std::string> watched;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--ipv6") == 0) {
      family = AF_INET6;
    } else if (std::strcmp(argv[i], "--ap-port") == 0 && i + 1 < argc &&
               (apPort = portArgument(argv[i + 1])) != 0) {
      ++i;
    } else if (std::strcmp(argv[i], "--ca-out") == 0 && i + 1 < argc && argv[i + 1][0] != '\0') {
      caOut = argv[++i];
    } else if (std::strcmp(argv[i], "--report-out") == 0 && i + 1 < argc &&
               argv[i + 1][0] != '\0') {
      reportOut = argv[++i];
    } else if (std::strcmp(argv[i], "--watch") == 0 && i + 1 < argc && argv[i + 1][0] != '\0') {
      watched.push_back(argv[++i]);
    } else {
      std::fprintf(stderr,
                   "usage: fake-service [--ipv6] [--ap-port PORT] [--watch TEXT]...\n"
                   "  --ipv6          listen on ::1 instead of 127.0.0.1\n"
                   "  --ap-port PORT  also a private access point at PORT (1 to 65535)\n"
                   "  --ca-out FILE   write the certificate authority the private access\n"
                   "                  point's certificate chains to (PEM) to FILE\n"
                   "  --report-out FILE  append every report packet received to FILE\n"
                   "  --watch TEXT    report, per publish, whether its payload holds TEXT\n"
                   "                  in the clear (repeatable)\n");
      return 2;
    }
  }
  if (!caOut.empty()) {
    FILE* file = std::fopen(caOut.c_str(), "w");
    const std::string& pem = zorva::testing::testPki().ca.cert;
    const bool written = file != nullptr && std::fwrite(pem.data(), 1, pem.size(), file) == pem.size();
    if (file != nullptr && std::fclose(file) != 0) file = nullptr;
    if (!written || file == nullptr) {
      std::fprintf(stderr, "fake-service: cannot write %s\n", caOut.c_str());
      return 1;
    }
  }
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);

  zorva::testing::FakeEdge::Options edgeOptions;
  edgeOptions.family = family;
  // Metadata and locks on the edge's own connections and logins; a logout
  // releases the user's locks when the client asks.
  edgeOptions.storage = true;
  // The sync link: the clients' presence database connects through it, so a
  // login completes without waiting for the sync watch.
  edgeOptions.sync = true;
  // The universal-transport listener joins plain IPv4 connections.
  edgeOptions.nyt = family == AF_INET;
  if (!watched.empty()) {
    edgeOptions.publishObserver = [watched](const zorva::pyx::PyxMessagePacket& publish) {
      bool clear = false;
      for (const std::string& text : watched) {
        clear = clear || publish.payload.find(text) != std::string::npos;
      }
      std::printf("edge got a publish of %zu bytes: %s\n", publish.payload.size(),
                  clear ? "a watched text in the clear" : "no watched text in the clear");
      std::fflush(stdout);
    };
  }
  zorva::testing::FakeEdge edge(edgeOptions);
  edge.setConsoleConfig(kConsoleConfig);
  // Message-channel joins are accepted; leaves are taken. A channel's
  // messages reach the connections that joined it.
  zorva::pyx::testing::FakeChannelJoins joins(edge);
  const auto started = std::chrono::steady_clock::now();
  edge.withSyncService([started](zorva::testing::FakeSyncService& service) {
    service.setClock([started] {
      return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - started)
                                      .count());
    });
  });

  // The media edge: the multipath listener over the edge's protocol core,
  // relaying between the sessions of a channel (the listener is IPv4 only).
  std::unique_ptr<zorva::testing::FakeMediaEdge> mediaEdge;
  std::unique_ptr<zorva::testing::FakeMediaEdgeNyt> mediaListener;
  if (family == AF_INET) {
    mediaEdge = std::make_unique<zorva::testing::FakeMediaEdge>();
    zorva::testing::FakeMediaEdgeNyt::Options mediaOptions;
    mediaOptions.relay = true;
    // Publishers hear of each receiver's allocation, as from an edge server.
    mediaOptions.feedback = true;
    // Data streams (the status word's bits from 8 on) a subscriber now asks
    // for: the demo waits for this line, not for a guessed time.
    mediaOptions.onStatus = [](uint32_t subscriber, uint32_t publisher, uint32_t status) {
      if ((status & ~0xffu) == 0) return;
      std::printf("media edge: uid %u takes data streams of uid %u\n", subscriber, publisher);
      std::fflush(stdout);
    };
    mediaListener = std::make_unique<zorva::testing::FakeMediaEdgeNyt>(*mediaEdge, mediaOptions);
    if (!mediaListener->ok()) {
      std::fprintf(stderr, "fake-service: the media edge did not start\n");
      return 1;
    }
  }

  // The probe server answers on its own thread; a pass every 10 ms sends
  // what is due (pongs, the downlink data, the uplink rates).
  std::unique_ptr<zorva::testing::FakeProbeServer> probe;
  std::atomic<bool> probing{false};
  std::thread probePump;
  if (family == AF_INET) {
    probe = std::make_unique<zorva::testing::FakeProbeServer>();
    probing = true;
    probePump = std::thread([&probe, &probing] {
      while (probing.load()) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        probe->pump(static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000);
        const timespec pause{0, 10 * 1000 * 1000};
        nanosleep(&pause, nullptr);
      }
    });
  }

  // Every access point answers edge-address requests with the messaging
  // edge, media lookups with the media edge and probe lookups with the
  // probe server.
  auto scriptAnswers = [&](zorva::testing::FakeAccessPoint& ap) {
    ap.script(zorva::ap::kUniLbsRequestUri, edgeAnswer(family, edge.port()));
    if (!mediaListener) return;
    zorva::testing::FakeLookupAnswer media;
    media.serviceId = 17;
    media.servers = {{std::string("\x7f\x00\x00\x01", 4), mediaListener->port()}};
    media.forServices = {17, 1};
    // The edges relay within a channel, known by its id.
    media.cidPerChannel = true;
    media.serversForService[1] = {{std::string("\x7f\x00\x00\x01", 4), mediaEdge->port()}};
    if (probe) {
      media.forServices.push_back(zorva::rtc::LastmileTestClient::kApServiceType);
      media.serversForService[zorva::rtc::LastmileTestClient::kApServiceType] = {
          {std::string("\x7f\x00\x00\x01", 4), probe->port()}};
    }
    ap.scriptLookupPerUid(media);
    // String accounts get uids from 1001 on.
    ap.answerUserAccounts(1001);
    // A renewed token is exchanged for a new edge ticket.
    ap.scriptTicketRefresh(media.serviceId, "fake-service-ticket-renewed");
  };
  zorva::testing::PacketServer::Options apOptions;
  apOptions.family = family;
  // A client asks the one host and port it is given over UDP and TCP at
  // once: both listen on that one port.
  apOptions.same_port = true;
  zorva::testing::FakeAccessPoint accessPoint(apOptions);
  scriptAnswers(accessPoint);
  // The private access point at the fixed port: TCP there, and the
  // universal transport (which the clients' private access-point requests
  // use) on the UDP port of the same number, bridged to the TCP side.
  std::unique_ptr<zorva::testing::FakeAccessPoint> privateAccessPoint;
  std::unique_ptr<zorva::testing::NytEdgeListener> privateListener;
  if (apPort != 0) {
    zorva::testing::PacketServer::Options privateOptions;
    privateOptions.family = family;
    privateOptions.udp = false;
    privateOptions.port = apPort;
    privateAccessPoint = std::make_unique<zorva::testing::FakeAccessPoint>(privateOptions);
    scriptAnswers(*privateAccessPoint);
    if (family == AF_INET) {
      zorva::testing::NytEdgeListener::Options listenerOptions;
      listenerOptions.edge = &privateAccessPoint->server();
      listenerOptions.port = apPort;
      // The name the clients' access-point requests check the proof
      // against: the library's default access-point name.
      listenerOptions.proofHost = kPrivateApName;
      privateListener = std::make_unique<zorva::testing::NytEdgeListener>(listenerOptions);
      if (!privateListener->ok()) {
        std::fprintf(stderr, "fake-service: the private access point's UDP port is taken\n");
        return 1;
      }
    }
  }

  // The relay worker: the routes it opens the media edge carries, between
  // the channels the access point named by their ids.
  std::unique_ptr<zorva::testing::RelayWorkerServer> relayWorker;
  if (mediaListener) {
    using Route = zorva::testing::RelayWorkerServer::Route;
    zorva::testing::RelayWorkerServer::Options workerOptions;
    workerOptions.routeOpened = [&mediaListener, &accessPoint](const Route& r) {
      mediaListener->addRelayRoute(accessPoint.channelIdOf(r.sourceChannel), r.sourceUid,
                                   accessPoint.channelIdOf(r.destChannel), r.destUid);
      std::printf("relay worker: uid %u of %s into %s as uid %u\n", r.sourceUid, r.sourceChannel.c_str(),
                  r.destChannel.c_str(), r.destUid);
      std::fflush(stdout);
    };
    workerOptions.routeClosed = [&mediaListener, &accessPoint](const Route& r) {
      mediaListener->removeRelayRoute(accessPoint.channelIdOf(r.sourceChannel), r.sourceUid,
                                      accessPoint.channelIdOf(r.destChannel), r.destUid);
      std::printf("relay worker: uid %u of %s out of %s\n", r.sourceUid, r.sourceChannel.c_str(),
                  r.destChannel.c_str());
      std::fflush(stdout);
    };
    relayWorker = std::make_unique<zorva::testing::RelayWorkerServer>(std::move(workerOptions));
    const uint16_t workerPort = relayWorker->port();
    auto allocate = [workerPort](const zorva::ap::AccessPointRequestPacket&, const zorva::ap::ApInnerMessage& inner) {
      return workerAllocation(inner, workerPort);
    };
    accessPoint.answerWith(zorva::ap::kWorkerManagerApRequestUri, allocate);
    if (privateAccessPoint) privateAccessPoint->answerWith(zorva::ap::kWorkerManagerApRequestUri, allocate);
  }

  // The report server: reports are kept on file only, never in memory, so a
  // long run does not grow.
  zorva::testing::FakeReportServer::Options reportOptions;
  reportOptions.keepPackets = false;
  zorva::testing::FakeReportServer reportServer(reportOptions);
  FILE* reportFile = nullptr;
  if (!reportOut.empty()) {
    reportFile = std::fopen(reportOut.c_str(), "ab");
    if (reportFile == nullptr) {
      std::fprintf(stderr, "fake-service: cannot write %s\n", reportOut.c_str());
      return 1;
    }
    reportServer.setFrameObserver([reportFile](std::span<const uint8_t> frame) {
      std::fwrite(frame.data(), 1, frame.size(), reportFile);
      std::fflush(reportFile);
    });
  }

  std::printf("access point on %s port %u\n", accessPoint.server().host().c_str(),
              static_cast<unsigned>(accessPoint.server().udpPort()));
  std::printf("access point on %s tcp port %u\n", accessPoint.server().host().c_str(),
              static_cast<unsigned>(accessPoint.server().tcpPort()));
  std::printf("edge on %s port %u\n", edge.host().c_str(), static_cast<unsigned>(edge.port()));
  if (edge.nytPort() != 0) {
    std::printf("edge on %s udp port %u\n", edge.host().c_str(), static_cast<unsigned>(edge.nytPort()));
  }
  if (privateAccessPoint) {
    std::printf("private access point on %s port %u\n", privateAccessPoint->server().host().c_str(),
                static_cast<unsigned>(apPort));
  }
  if (mediaListener) {
    std::printf("media edge on 127.0.0.1 udp port %u\n",
                static_cast<unsigned>(mediaListener->port()));
    std::printf("classic media edge on 127.0.0.1 udp port %u\n",
                static_cast<unsigned>(mediaEdge->port()));
  }
  if (probe) {
    std::printf("probe server on 127.0.0.1 udp port %u\n", static_cast<unsigned>(probe->port()));
  }
  if (relayWorker) {
    std::printf("relay worker on 127.0.0.1 tcp port %u\n", static_cast<unsigned>(relayWorker->port()));
  }
  std::printf("report server on %s udp port %u\n", reportServer.host().c_str(),
              static_cast<unsigned>(reportServer.udpPort()));
  std::printf("report server on %s tcp port %u\n", reportServer.host().c_str(),
              static_cast<unsigned>(reportServer.tcpPort()));
  // What each kind of client sets, ready to paste; the examples take these
  // lines as they stand.
  const std::string host = accessPoint.server().host();
  if (edge.nytPort() != 0) {
    std::printf("messaging over udp: protocolType 0, parameters %s\n",
                zorva_example::messagingParameters(host, accessPoint.server().udpPort(), edge.nytPort()).c_str());
  }
  std::printf("messaging over tcp: protocolType 1, parameters %s\n",
              zorva_example::messagingParameters(host, accessPoint.server().tcpPort(), edge.port()).c_str());
  if (mediaListener) {
    std::printf("call on the multipath edge: parameters %s\n",
                zorva_example::callParameters(host, accessPoint.server().udpPort(), true).c_str());
    std::printf("call on the classic edge: parameters %s\n",
                zorva_example::callParameters(host, accessPoint.server().udpPort(), false).c_str());
  }
  std::fflush(stdout);

  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGINT);
  sigaddset(&blocked, SIGTERM);
  sigprocmask(SIG_BLOCK, &blocked, nullptr);
  // Keep-alives lapse on the service's clock; a pass a second is as fine as
  // the clients' presence timeouts (seconds) need.
  while (!g_stop) {
    const timespec wait{1, 0};
    const int signal = sigtimedwait(&blocked, nullptr, &wait);
    if (signal == SIGINT || signal == SIGTERM) break;
    edge.withSyncService([](zorva::testing::FakeSyncService& service) { service.expireLapsed(); });
    // A client gone without a stop leaves no relay behind.
    if (relayWorker) relayWorker->sweep();
  }
  relayWorker.reset();
  probing = false;
  if (probePump.joinable()) probePump.join();
  reportServer.setFrameObserver(nullptr);
  if (reportFile != nullptr) std::fclose(reportFile);
  if (mediaEdge) std::printf("media edge: %zu undecodable frames\n", mediaEdge->undecodable());
  std::printf("fake service stopping\n");
  std::fflush(stdout);
  return 0;
}
