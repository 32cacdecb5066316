// The sync client's JSON: document and collection texts built from the
// engine's values, the writer that turns a JSON object into document writes,
// the path test, and the texts of a change event. Keys, names and strings
// are escaped (quote, backslash, control characters), so text written by
// other users cannot add members; text without those characters comes out
// as it went in. Scalars are written as JSON values of their own kind
// (numbers, true/false, null, quoted strings), so a value reads back as it
// was written.
#ifndef ZP_SYNC_SYNC_JSON_H
#define ZP_SYNC_SYNC_JSON_H

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "crdt/c_api.h"
#include "crdt/collection.h"

namespace zorva::base {

// JSON nested deeper than this is refused by the writer (-9).
inline constexpr int kSyncJsonMaxDepth = 32;

void appendSyncEscaped(std::string& out, std::string_view text);
// The JSON text of a scalar: integers and counters in decimal, floats in
// the shortest form that reads back the same (with ".0" when it would read
// as an integer; null when not finite), bools, null, quoted strings.
std::string syncScalarText(const crdt::ScalarValue& scalar);
// Map, list or scalar text of a value read from a document.
void appendSyncValueText(std::string& out, const crdt::Materialized& value);
// The document's root as map text; false when the collection lacks it.
bool syncDocumentText(crdt::MstCollection* collection, const std::string& name, std::string& out);
// {"collection":[{"doc":{...}},...]} in the collection's order.
std::string syncCollectionSnapshot(crdt::MstCollection* collection, const std::string& name);
// The same into `out`, whose capacity a caller keeps from one event to the
// next.
void syncCollectionSnapshot(crdt::MstCollection* collection, const std::string& name, std::string& out);
// The rendered text of each document of one collection, with the document's
// heads at the time: a document whose heads did not move holds the same
// value, so its text is reused instead of read out of the engine again.
// Belongs to one collection; one thread.
struct SyncSnapshotCache {
  struct Entry {
    std::vector<crdt::ChangeHash> heads;
    std::string text;
    bool rendered = false;
  };
  std::map<std::string, Entry, std::less<>> docs;
  // Documents rendered anew by the last snapshot.
  size_t lastRendered = 0;
};
// The snapshot through `cache`: the same text as without it.
void syncCollectionSnapshot(crdt::MstCollection* collection, const std::string& name, SyncSnapshotCache& cache,
                            std::string& out);
// Writes the members of a JSON object under `base` in the document, whose
// transaction is open: arrays whole with every element, integers as signed
// 64-bit integers, other numbers as 64-bit floats, null as null. 0; -9, with
// nothing written, when the text does not parse, is not an object, nests too
// deep, has an empty member name or holds a value the document could only
// hold changed (an integer beyond 64 bits, a number beyond the float range,
// a NUL inside a string, text that is not UTF-8).
int syncWriteJson(crdt::CrdtDocHandle* doc, const char* text, const crdt::CrdtPath* base);
// The path test: segments split at ".", "[" and "]" matched against map
// keys; false at a list or a scalar.
bool syncHasPath(const crdt::Materialized& root, std::string_view path);
// The texts of one change event: the path ("a.b[2]") and the value ("[]",
// "{}" or the scalar text).
std::string syncPathText(const crdt::CrdtPathIter* path);
std::string syncEventValueText(const crdt::CrdtValue* value);

}  // namespace zorva::base

#endif  // ZP_SYNC_SYNC_JSON_H
