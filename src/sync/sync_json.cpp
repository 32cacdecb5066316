#include "sync/sync_json.h"

#include <jansson.h>

#include <cinttypes>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <cstdio>

#include "base/log/log.h"

namespace zorva::base {

namespace {

constexpr const char* kSyncJsonTag = "[sync_client]";

// Whether the document can hold `node` as it is: no deeper than the limit,
// and no empty member name (a document key is never empty).
bool syncJsonHoldable(const json_t* node, int depth) {
  if (depth > kSyncJsonMaxDepth) return false;
  if (json_is_object(node)) {
    const char* key = nullptr;
    const json_t* child = nullptr;
    json_object_foreach(const_cast<json_t*>(node), key, child) {
      if (key[0] == '\0' || !syncJsonHoldable(child, depth + 1)) return false;
    }
  } else if (json_is_array(node)) {
    for (size_t i = 0; i < json_array_size(node); ++i) {
      if (!syncJsonHoldable(json_array_get(node, i), depth + 1)) return false;
    }
  }
  return true;
}

// Sets `value` to what `node` holds: a scalar of the same kind (integers stay
// signed 64-bit integers, reals 64-bit floats), or an empty map or list whose
// content the caller writes next.
void syncJsonValue(const json_t* node, crdt::CrdtValue* value) {
  if (json_is_object(node)) {
    crdt::crdt_value_make_map(value);
    return;
  }
  if (json_is_array(node)) {
    crdt::crdt_value_make_list(value);
    return;
  }
  crdt::ScalarValue& scalar = *crdt::crdt_value_make_scalar(value);
  if (json_is_integer(node)) {
    scalar = static_cast<int64_t>(json_integer_value(node));
  } else if (json_is_real(node)) {
    scalar = json_real_value(node);
  } else if (json_is_boolean(node)) {
    scalar = static_cast<bool>(json_is_true(node));
  } else if (json_is_string(node)) {
    scalar = std::string(json_string_value(node), json_string_length(node));
  } else {
    scalar = crdt::NullValue{};
  }
}

void syncJsonWriteContent(crdt::CrdtDocHandle* doc, const json_t* node, const crdt::CrdtPath* at);

// One value at `path`: put under a map key, inserted at a list index.
void syncJsonWriteValue(crdt::CrdtDocHandle* doc, const json_t* node, const crdt::CrdtPath* path,
                        bool insert) {
  crdt::CrdtValue* value = crdt::crdt_value_new();
  syncJsonValue(node, value);
  const uint32_t rc = insert ? crdt::crdt_doc_insert_value(doc, nullptr, path, value)
                             : crdt::crdt_doc_put_value(doc, nullptr, path, value);
  crdt::crdt_value_free(value);
  if (rc != 0) {
    log(kLogWarning, "%s put doc value internal failed with code %d", kSyncJsonTag, static_cast<int>(rc));
    return;
  }
  syncJsonWriteContent(doc, node, path);
}

// The members of an object or the elements of an array, under `at`, which
// already holds an empty map or list. Scalars have no content.
void syncJsonWriteContent(crdt::CrdtDocHandle* doc, const json_t* node, const crdt::CrdtPath* at) {
  if (json_is_object(node)) {
    const char* key = nullptr;
    const json_t* member = nullptr;
    json_object_foreach(const_cast<json_t*>(node), key, member) {
      log(kLogInfo, "%s put doc value internal with key:%s", kSyncJsonTag, key);
      crdt::CrdtPath* path = crdt::crdt_path_clone(at);
      crdt::crdt_path_push_key(path, key, std::strlen(key));
      syncJsonWriteValue(doc, member, path, false);
      crdt::crdt_path_free(path);
    }
  } else if (json_is_array(node)) {
    for (size_t i = 0; i < json_array_size(node); ++i) {
      crdt::CrdtPath* path = crdt::crdt_path_clone(at);
      crdt::crdt_path_push_index(path, i);
      syncJsonWriteValue(doc, json_array_get(node, i), path, true);
      crdt::crdt_path_free(path);
    }
  }
}

// The shortest decimal text that reads back as the same double, with ".0"
// added where it would otherwise read back as an integer.
void appendSyncReal(std::string& out, double d) {
  if (!std::isfinite(d)) {
    // Never written by this client; a peer's value JSON cannot spell.
    out += "null";
    return;
  }
  char buf[40];
  for (int precision = 1; precision <= 17; ++precision) {
    std::snprintf(buf, sizeof buf, "%.*g", precision, d);
    if (std::strtod(buf, nullptr) == d) break;
  }
  out += buf;
  if (std::strpbrk(buf, ".eEn") == nullptr) out += ".0";
}

}  // namespace

void appendSyncEscaped(std::string& out, std::string_view text) {
  // Runs without anything to escape are appended whole.
  size_t run = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c != '"' && c != '\\' && c >= 0x20) continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out.append(buf);
    }
  }
  out.append(text.data() + run, text.size() - run);
}

std::string syncScalarText(const crdt::ScalarValue& scalar) {
  std::string out;
  char buf[64];
  if (const auto* s = std::get_if<std::string>(&scalar)) {
    out.push_back('"');
    appendSyncEscaped(out, *s);
    out.push_back('"');
  } else if (const auto* i = std::get_if<int64_t>(&scalar)) {
    std::snprintf(buf, sizeof buf, "%" PRId64, *i);
    out.append(buf);
  } else if (const auto* u = std::get_if<uint64_t>(&scalar)) {
    std::snprintf(buf, sizeof buf, "%" PRIu64, *u);
    out.append(buf);
  } else if (const auto* c = std::get_if<crdt::CounterValue>(&scalar)) {
    std::snprintf(buf, sizeof buf, "%" PRId64, c->value);
    out.append(buf);
  } else if (const auto* d = std::get_if<double>(&scalar)) {
    appendSyncReal(out, *d);
  } else if (const auto* b = std::get_if<bool>(&scalar)) {
    out.append(*b ? "true" : "false");
  } else if (const auto* ch = std::get_if<crdt::CharValue>(&scalar)) {
    out.push_back('"');
    appendSyncEscaped(out, std::string_view(reinterpret_cast<const char*>(&ch->byte), 1));
    out.push_back('"');
  } else {
    out.append("null");
  }
  return out;
}

void appendSyncValueText(std::string& out, const crdt::Materialized& value) {
  switch (value.kind) {
    case crdt::Materialized::kScalar:
      out += syncScalarText(value.scalar);
      return;
    case crdt::Materialized::kMap:
      out.push_back('{');
      for (size_t i = 0; i < value.entries.size(); ++i) {
        if (i != 0) out.push_back(',');
        out.push_back('"');
        appendSyncEscaped(out, value.entries[i].first);
        out += "\":";
        appendSyncValueText(out, value.entries[i].second);
      }
      out.push_back('}');
      return;
    case crdt::Materialized::kList:
      out.push_back('[');
      for (size_t i = 0; i < value.items.size(); ++i) {
        if (i != 0) out.push_back(',');
        appendSyncValueText(out, value.items[i]);
      }
      out.push_back(']');
      return;
  }
}

bool syncDocumentText(crdt::MstCollection* collection, const std::string& name, std::string& out) {
  crdt::CrdtDocHandle* doc = crdt::crdt_collection_get_doc(collection, name.data(), name.size());
  if (doc == nullptr) return false;
  crdt::ValueTree* root = crdt::crdt_object_new();
  crdt::CrdtPath* path = crdt::crdt_path_new();
  const uint32_t rc = crdt::crdt_doc_get(doc, nullptr, path, root);
  out.clear();
  if (rc == 0 && root->kind == crdt::Materialized::kMap) {
    appendSyncValueText(out, *root);
  } else {
    out = "{}";
  }
  crdt::crdt_path_free(path);
  crdt::crdt_object_free(root);
  crdt::crdt_doc_free(doc);
  return true;
}

void syncCollectionSnapshot(crdt::MstCollection* collection, const std::string& name, std::string& out) {
  out.clear();
  out += "{\"";
  appendSyncEscaped(out, name);
  out += "\":[";
  bool first = true;
  // Straight over the collection's documents, in its own order: no handle,
  // path or holder per document, one value tree reused for all.
  crdt::Materialized root;
  for (const auto& [doc_name, doc] : collection->documents) {
    if (!first) out.push_back(',');
    first = false;
    out += "{\"";
    appendSyncEscaped(out, doc_name);
    out += "\":";
    root = crdt::Materialized{};
    if (doc.materialize(crdt::kRootObj, &root) == 0 && root.kind == crdt::Materialized::kMap) {
      appendSyncValueText(out, root);
    } else {
      out += "{}";
    }
    out.push_back('}');
  }
  out += "]}";
}

namespace {

bool syncSameHeads(const std::vector<crdt::ChangeHash>& cached, const crdt::ChangeHashSet& heads) {
  if (cached.size() != heads.size()) return false;
  for (const crdt::ChangeHash& h : cached) {
    if (!heads.contains(h)) return false;
  }
  return true;
}

}  // namespace

void syncCollectionSnapshot(crdt::MstCollection* collection, const std::string& name, SyncSnapshotCache& cache,
                            std::string& out) {
  out.clear();
  out += "{\"";
  appendSyncEscaped(out, name);
  out += "\":[";
  bool first = true;
  size_t rendered = 0;
  crdt::Materialized root;
  // Both maps are in name order: one walk keeps the cache in step with the
  // collection and drops the entries of documents that are gone.
  auto cached = cache.docs.begin();
  for (const auto& [doc_name, doc] : collection->documents) {
    while (cached != cache.docs.end() && cached->first < doc_name) cached = cache.docs.erase(cached);
    if (cached == cache.docs.end() || cached->first != doc_name) {
      cached = cache.docs.emplace_hint(cached, doc_name, SyncSnapshotCache::Entry{});
    }
    SyncSnapshotCache::Entry& entry = cached->second;
    if (!entry.rendered || !syncSameHeads(entry.heads, doc.heads())) {
      ++rendered;
      entry.rendered = true;
      entry.heads.assign(doc.heads().begin(), doc.heads().end());
      entry.text.clear();
      entry.text += "{\"";
      appendSyncEscaped(entry.text, doc_name);
      entry.text += "\":";
      root = crdt::Materialized{};
      if (doc.materialize(crdt::kRootObj, &root) == 0 && root.kind == crdt::Materialized::kMap) {
        appendSyncValueText(entry.text, root);
      } else {
        entry.text += "{}";
      }
      entry.text.push_back('}');
    }
    if (!first) out.push_back(',');
    first = false;
    out += entry.text;
    ++cached;
  }
  cache.docs.erase(cached, cache.docs.end());
  cache.lastRendered = rendered;
  out += "]}";
}

std::string syncCollectionSnapshot(crdt::MstCollection* collection, const std::string& name) {
  std::string out;
  syncCollectionSnapshot(collection, name, out);
  return out;
}

int syncWriteJson(crdt::CrdtDocHandle* doc, const char* text, const crdt::CrdtPath* base) {
  if (text == nullptr) return -9;
  // Everything is checked before the first write, so a refused text leaves
  // the document as it was. The parser refuses what the document could only
  // hold changed: integers beyond 64 bits, reals beyond the double range,
  // NUL characters inside strings and invalid UTF-8; the check after it what
  // the document cannot hold at all: empty member names.
  json_error_t error;
  json_t* root = json_loads(text, JSON_DECODE_ANY, &error);
  if (root == nullptr || !json_is_object(root) || !syncJsonHoldable(root, 0)) {
    log(kLogWarning, "%s put doc value internal refused: %s", kSyncJsonTag,
        root == nullptr ? error.text : "not an object, nested too deep or an empty member name");
    json_decref(root);
    return -9;
  }
  syncJsonWriteContent(doc, root, base);
  json_decref(root);
  return 0;
}

bool syncHasPath(const crdt::Materialized& root, std::string_view path) {
  const crdt::Materialized* node = &root;
  while (!path.empty()) {
    const size_t cut = path.find_first_of(".[]");
    const std::string_view segment = path.substr(0, cut);
    path = cut == std::string_view::npos || cut + 1 >= path.size() ? std::string_view() : path.substr(cut + 1);
    if (node->kind != crdt::Materialized::kMap) return false;
    const crdt::Materialized* next = nullptr;
    for (const auto& [key, value] : node->entries) {
      if (key == segment) {
        next = &value;
        break;
      }
    }
    if (next == nullptr) return false;
    node = next;
  }
  return true;
}

std::string syncPathText(const crdt::CrdtPathIter* path) {
  std::string out;
  crdt::CrdtPathIter* iter = crdt::crdt_path_iter_clone(path);
  if (iter == nullptr) return out;
  const char* key = nullptr;
  size_t length = 0;
  uint64_t index = 0;
  bool first = true;
  while (crdt::crdt_path_iter_next(iter, &key, &length, &index) == 0) {
    if (key != nullptr) {
      if (!first) out.push_back('.');
      appendSyncEscaped(out, std::string_view(key, length));
    } else {
      out += "[" + std::to_string(index) + "]";
    }
    first = false;
    key = nullptr;
  }
  crdt::crdt_path_iter_free(iter);
  return out;
}

std::string syncEventValueText(const crdt::CrdtValue* value) {
  if (value == nullptr) return "\"\"";
  if (crdt::crdt_value_is_list(value)) return "[]";
  if (crdt::crdt_value_is_map(value)) return "{}";
  const crdt::ScalarValue* scalar = crdt::crdt_value_scalar(const_cast<crdt::CrdtValue*>(value));
  return scalar == nullptr ? "\"\"" : syncScalarText(*scalar);
}

}  // namespace zorva::base
