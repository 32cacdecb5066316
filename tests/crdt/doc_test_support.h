// Helpers of the document tests: changes read back from a history, an
// event recorder, and documents compared with maps taken by key.
#ifndef ZP_TESTS_CRDT_DOC_TEST_SUPPORT_H
#define ZP_TESTS_CRDT_DOC_TEST_SUPPORT_H

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "crdt/change_decoder.h"
#include "crdt/document.h"
#include "crdt/header.h"
#include "crdt/transaction.h"

namespace crdt_test {

using zorva::crdt::Change;
using zorva::crdt::Document;
using zorva::crdt::Materialized;

// The bytes must hold one well-formed change chunk, because both results are dereferenced without
// a test. The decoder gets a copy, so the caller's bytes stay as they are.
inline Change changeFromBytes(const std::vector<uint8_t>& bytes) {
  auto header = zorva::crdt::readChunkHeader(bytes.data(), bytes.size());
  auto change = zorva::crdt::decodeChangeHeader(std::vector<uint8_t>(bytes), *header);
  return *change;
}

// Keeps the order of the history. A start at or past its end gives an empty vector.
inline std::vector<Change> changesOf(const Document& doc, size_t from = 0) {
  std::vector<Change> out;
  for (size_t i = from; i < doc.history().size(); ++i) {
    out.push_back(changeFromBytes(doc.history()[i].bytes));
  }
  return out;
}

// The history must not be empty, since back() on an empty container is undefined.
inline Change lastChange(const Document& doc) { return changeFromBytes(doc.history().back().bytes); }

struct Event {
  zorva::crdt::Path path;
  int kind;
  zorva::crdt::Value value;
  bool operator==(const Event&) const = default;
};

struct EventRecorder {
  std::vector<Event> events;
  // The callback captures this, so a copied or moved recorder would still append to the events of
  // the original. Keep it where it was built.
  zorva::crdt::PatchSink sink{"doc", [this](const std::string&, const zorva::crdt::Path& path,
                                            int kind, const zorva::crdt::Value& value) {
                                events.push_back({path, kind, value});
                              }};
  std::vector<int> kinds() const {
    std::vector<int> out;
    for (const Event& e : events) out.push_back(e.kind);
    return out;
  }
};

// Maps sorted by key, recursively: map iteration follows insertion order,
// which differs between replicas.
inline Materialized canonical(Materialized m) {
  for (auto& [k, v] : m.entries) v = canonical(std::move(v));
  // List items are made canonical inside but keep their places, because position is part of a
  // list's value.
  for (auto& v : m.items) v = canonical(std::move(v));
  // Entries are compared position by position, so two equal maps match only once both are sorted.
  std::sort(m.entries.begin(), m.entries.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  return m;
}

// A compact text form for failure messages.
inline std::string dump(const Materialized& m) {
  std::string out;
  if (m.kind == Materialized::kMap) {
    out += "{";
    // A comma follows each entry, the last one too: a map with l = [1, 2] gives {l:[1,2,],}.
    for (const auto& [k, v] : m.entries) out += k + ":" + dump(v) + ",";
    return out + "}";
  }
  if (m.kind == Materialized::kList) {
    out += "[";
    for (const auto& v : m.items) out += dump(v) + ",";
    return out + "]";
  }
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        // Signed and unsigned 1 both print as 1, so equal dumps do not prove equal types. A double
        // 1 prints as 1.000000.
        if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t> || std::is_same_v<T, double>) {
          return std::to_string(v);
        } else if constexpr (std::is_same_v<T, bool>) {
          return v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::string>) {
          return "\"" + v + "\"";
        } else if constexpr (std::is_same_v<T, zorva::crdt::CounterValue>) {
          return "C" + std::to_string(v.value);
        } else if constexpr (std::is_same_v<T, zorva::crdt::CharValue>) {
          return std::string("'") + static_cast<char>(v.byte) + "'";
        } else {
          return "null";
        }
      },
      m.scalar);
}

inline Materialized rootOf(const Document& doc) {
  Materialized m;
  // The return code is dropped; callers compare the content.
  doc.materialize(zorva::crdt::kRootObj, &m);
  return canonical(std::move(m));
}

}  // namespace crdt_test

#endif  // ZP_TESTS_CRDT_DOC_TEST_SUPPORT_H
