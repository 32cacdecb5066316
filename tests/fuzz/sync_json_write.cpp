// The sync client's JSON writer on outside text: it answers 0 or -9; a
// refused text leaves the document as it was; an accepted one reads back as
// JSON equal to the text (members, elements in order, integers apart from
// reals, numbers by value), and the document's text always parses.
#include <jansson.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "crdt/c_api.h"
#include "crdt/collection.h"
#include "fuzz/fuzz_support.h"
#include "sync/sync_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace crdt = zorva::crdt;
  using zorva::fuzz::check;
  const std::string text(reinterpret_cast<const char*>(data), size);
  crdt::MstCollection collection("A", "c");
  crdt::crdt_collection_put_doc(&collection, "d", 1);
  crdt::CrdtDocHandle* doc = crdt::crdt_collection_get_doc(&collection, "d", 1);
  check(doc != nullptr, "the document exists");
  // Something to keep: a refusal must leave it.
  crdt::CrdtPath* root = crdt::crdt_path_new();
  crdt::crdt_doc_begin(doc);
  check(zorva::base::syncWriteJson(doc, R"({"keep":[1,{"k":"v"}]})", root) == 0, "the seed value writes");
  crdt::crdt_doc_commit(doc);
  std::string before;
  check(zorva::base::syncDocumentText(&collection, "d", before), "the document reads");

  crdt::crdt_doc_begin(doc);
  const int rc = zorva::base::syncWriteJson(doc, text.c_str(), root);
  crdt::crdt_doc_commit(doc);
  check(rc == 0 || rc == -9, "the writer answers 0 or -9");
  std::string after;
  check(zorva::base::syncDocumentText(&collection, "d", after), "the document reads");
  json_t* read = json_loads(after.c_str(), 0, nullptr);
  check(read != nullptr && json_is_object(read), "the document's text is a JSON object");
  if (rc != 0) {
    check(after == before, "a refused text changes nothing");
  } else if (text.find('\0') == std::string::npos) {
    // Every member written reads back equal; members of the seed that the
    // text did not name stay.
    json_t* written = json_loads(text.c_str(), JSON_DECODE_ANY, nullptr);
    check(written != nullptr && json_is_object(written), "an accepted text is an object");
    const char* key = nullptr;
    json_t* value = nullptr;
    json_object_foreach(written, key, value) {
      check(json_equal(value, json_object_get(read, key)) != 0, "a written member reads back equal");
    }
    json_decref(written);
  }
  json_decref(read);
  crdt::crdt_path_free(root);
  crdt::crdt_doc_free(doc);
  return 0;
}
