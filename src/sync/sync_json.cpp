#include "sync/sync_json.h"

#include <cjson/cJSON.h>

#include <cinttypes>
#include <cstring>
#include <cstdio>

#include "base/log/log.h"

namespace zorva::base {

namespace {

constexpr const char* kSyncJsonTag = "[sync_client]";

int syncJsonDepth(const cJSON* node, int depth) {
  if (depth > kSyncJsonMaxDepth) return depth;
  int deepest = depth;
  for (const cJSON* c = node->child; c != nullptr; c = c->next) {
    const int d = syncJsonDepth(c, depth + 1);
    if (d > deepest) deepest = d;
    if (deepest > kSyncJsonMaxDepth) break;
  }
  return deepest;
}

void syncJsonPut(crdt::CrdtDocHandle* doc, const crdt::CrdtPath* path, crdt::CrdtValue* value) {
  crdt::crdt_doc_put_value(doc, nullptr, path, value);
}

// The members of `node` (an object) under `base`.
void syncJsonWriteMembers(crdt::CrdtDocHandle* doc, const cJSON* node, const crdt::CrdtPath* base) {
  for (const cJSON* member = node->child; member != nullptr; member = member->next) {
    // Elements of arrays and top-level scalars have no key: nothing to write.
    if (member->string == nullptr) continue;
    const char* key = member->string;
    log(kLogInfo, "%s put doc value internal with key:%s", kSyncJsonTag, key);
    crdt::CrdtPath* path = crdt::crdt_path_clone(base);
    crdt::crdt_path_push_key(path, key, std::strlen(key));
    crdt::CrdtValue* value = crdt::crdt_value_new();
    if (cJSON_IsNumber(member)) {
      // Kept as the messaging client reads it: the low 32 bits, unsigned.
      const int64_t whole = static_cast<int64_t>(member->valuedouble);
      crdt::crdt_value_set_uint(crdt::crdt_value_make_scalar(value), static_cast<uint32_t>(whole));
      syncJsonPut(doc, path, value);
    } else if (cJSON_IsBool(member)) {
      crdt::crdt_value_set_bool(crdt::crdt_value_make_scalar(value), cJSON_IsTrue(member) ? 1 : 0);
      syncJsonPut(doc, path, value);
    } else if (cJSON_IsString(member)) {
      const char* text = member->valuestring != nullptr ? member->valuestring : "";
      crdt::crdt_value_set_string(crdt::crdt_value_make_scalar(value), text, std::strlen(text));
      const uint32_t rc = crdt::crdt_doc_put_value(doc, nullptr, path, value);
      log(kLogInfo, "%s put doc value internal with key:%s, valude:%s, ret:%d", kSyncJsonTag, key, text,
          static_cast<int>(rc));
    } else if (cJSON_IsNull(member)) {
      log(kLogInfo, "%s put doc value internal with key:%s, null", kSyncJsonTag, key);
    } else if (cJSON_IsArray(member)) {
      crdt::crdt_value_make_list(value);
      syncJsonPut(doc, path, value);
      uint64_t index = 0;
      for (const cJSON* element = member->child; element != nullptr; element = element->next, ++index) {
        crdt::CrdtPath* at = crdt::crdt_path_clone(path);
        crdt::crdt_path_push_index(at, index);
        if (cJSON_IsObject(element)) syncJsonWriteMembers(doc, element, at);
        crdt::crdt_path_free(at);
      }
    } else if (cJSON_IsObject(member)) {
      crdt::crdt_value_make_map(value);
      syncJsonPut(doc, path, value);
      syncJsonWriteMembers(doc, member, path);
    }
    crdt::crdt_value_free(value);
    crdt::crdt_path_free(path);
  }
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
  std::string out = "\"";
  char buf[64];
  if (const auto* s = std::get_if<std::string>(&scalar)) {
    appendSyncEscaped(out, *s);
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
    std::snprintf(buf, sizeof buf, "%f", *d);
    out.append(buf);
  } else if (const auto* b = std::get_if<bool>(&scalar)) {
    out.append(*b ? "true" : "false");
  }
  out.push_back('"');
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
  cJSON* root = cJSON_Parse(text);
  if (root == nullptr || cJSON_IsNull(root) || syncJsonDepth(root, 0) > kSyncJsonMaxDepth) {
    cJSON_Delete(root);
    return -9;
  }
  syncJsonWriteMembers(doc, root, base);
  cJSON_Delete(root);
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
