// A CRDT client receiving outside bytes as the body of a sync message (uri
// 104): items for known and unknown collections, Diff bytes of any shape,
// versions of any value. The client answers 0 or 101, never lets a
// collection's version fall, and its own next sync message decodes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "crdt_client/crdt_client.h"
#include "crdt_client/crdt_client_api.h"
#include "crdt_client/proxy_client/crsync.pb-c.h"
#include "fakes/fake_sync_service.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace cc = zorva::crdt_client;
  using zorva::fuzz::check;
  // Silence the engine's lines; the fuzzer only checks contracts.
  cc::crdt_set_log_callback(nullptr, nullptr);
  cc::CrdtClient* client = cc::crdt_client_create("device", nullptr, 0);
  cc::crdt_buffer* buffer = cc::crdt_buffer_new();
  const char* readable[] = {"u"};
  cc::crdt_client_add_collection(client, "D", "C", readable, 1, "a", 1, nullptr, nullptr);
  cc::crdt_client_add_collection(client, "D", "E", nullptr, 0, "b", 1, nullptr, nullptr);
  cc::crdt_client_set_exception_callback(client, [](const char*, const char*, void*) {}, nullptr);

  const std::string body(reinterpret_cast<const char*>(data), size);
  const std::string frame = zorva::testing::syncFrameBytes(104, 1, 0, body);
  const int64_t before_c = client->collectionVersion("D", "C");
  const int64_t before_e = client->collectionVersion("D", "E");
  const int rc = cc::crdt_client_receive(client, frame.data(), frame.size(), buffer);
  check(rc == 0 || rc == 101, "receive answers 0 or 101");
  check(client->collectionVersion("D", "C") >= before_c && client->collectionVersion("D", "E") >= before_e,
        "versions never fall");
  // The same bytes as a whole frame: anything but a frame is 303.
  const int raw = cc::crdt_client_receive(client, body.data(), body.size(), buffer);
  check(raw == 0 || raw == 101 || raw == 303, "raw receive answers 0, 101 or 303");

  const std::string mine = client->buildSyncMessage();
  if (!mine.empty()) {
    Crsync__SyncMessage* decoded =
        crsync__sync_message__unpack(nullptr, mine.size(), reinterpret_cast<const uint8_t*>(mine.data()));
    check(decoded != nullptr, "the client's own sync message decodes");
    crsync__sync_message__free_unpacked(decoded, nullptr);
  }
  cc::crdt_client_compact(client);
  cc::crdt_client_destroy(client);
  cc::crdt_buffer_free(buffer);
  return 0;
}
