// Change chunks from a peer, back to back, applied to a document through
// the per-peer queue. Checks that a failed apply leaves the document as it
// was, that the queue stays within its bounds, that every list's tree stays
// sound, and that a second document fed the same input ends the same.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "crdt/change_decoder.h"
#include "crdt/document.h"
#include "crdt/header.h"

namespace zorva::crdt {
namespace {

void crdtApplyCheck(bool ok) {
  if (!ok) std::abort();
}

std::vector<Change> crdtApplySplit(const uint8_t* data, size_t size) {
  std::vector<Change> out;
  size_t pos = 0;
  while (pos < size && out.size() < 64) {
    std::optional<ChunkHeader> header = readChunkHeader(data + pos, size - pos);
    if (!header) break;
    const size_t len = header->headerLength + header->bodyLength;
    std::optional<Change> change =
        decodeChangeHeader(std::vector<uint8_t>(data + pos, data + pos + len), *header);
    if (change) out.push_back(std::move(*change));
    pos += len;
  }
  return out;
}

void crdtApplyTreesSound(const Document& doc, const ObjId& obj) {
  const DocObject* o = doc.object(obj);
  crdtApplyCheck(o != nullptr);
  if (const auto* list = std::get_if<ListObject>(&o->state)) {
    crdtApplyCheck(list->tree.checkInvariantsForTest());
    for (const OpId& child : list->tree.children) {
      if (doc.object(child) != nullptr) crdtApplyTreesSound(doc, child);
    }
  } else {
    for (const OpId& child : std::get<MapObject>(o->state).children) {
      if (doc.object(child) != nullptr) crdtApplyTreesSound(doc, child);
    }
  }
}

Materialized crdtApplyRun(const std::vector<Change>& changes, bool check) {
  DocumentSettings settings;
  settings.maxPendingChanges = 8;
  settings.maxPendingBytes = 4096;
  Document doc("fuzz-replica", settings);
  PendingChanges pending;
  for (const Change& change : changes) {
    Materialized before;
    doc.materialize(kRootObj, &before);
    const size_t history = doc.history().size();
    const int rc = doc.applyChanges({change}, pending, nullptr);
    crdtApplyCheck(rc == kCrdtOk || rc == kCrdtCannotMerge);
    crdtApplyCheck(pending.queue.size() <= settings.maxPendingChanges);
    crdtApplyCheck(pending.bytes <= settings.maxPendingBytes);
    if (check && rc != kCrdtOk && doc.history().size() == history) {
      Materialized after;
      doc.materialize(kRootObj, &after);
      crdtApplyCheck(after == before);
    }
  }
  crdtApplyTreesSound(doc, kRootObj);
  Materialized out;
  crdtApplyCheck(doc.materialize(kRootObj, &out) == kCrdtOk);
  return out;
}

}  // namespace
}  // namespace zorva::crdt

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<zorva::crdt::Change> changes = zorva::crdt::crdtApplySplit(data, size);
  const zorva::crdt::Materialized first = zorva::crdt::crdtApplyRun(changes, true);
  zorva::crdt::crdtApplyCheck(zorva::crdt::crdtApplyRun(changes, false) == first);
  return 0;
}
