// A group of local edits to one document: every put, insert or delete is
// applied to the document at once and kept; commit turns the kept ops into
// one change recorded in the document. A transaction destroyed or discarded
// without a commit rolls its ops back, so the document never shows values
// that no peer will receive.
#ifndef ZP_CRDT_TRANSACTION_H
#define ZP_CRDT_TRANSACTION_H

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "crdt/change_encoder.h"
#include "crdt/types.h"

namespace zorva::crdt {

class Document;

class Transaction {
 public:
  // A map key or a list index.
  using Prop = std::variant<std::string, uint64_t>;
  // A scalar becomes a Set, an object type a Make. A new counter's value is
  // its start, as peers read it.
  using NewValue = std::variant<ScalarValue, ObjType>;

  // doc must outlive the transaction; one open transaction per document.
  explicit Transaction(Document& doc);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  // Results: 0; 1 a key on a non-map or no object; 2 an index on a non-list
  // or no object; 4 an empty key; 7 no element at the index; 13 finished.
  // Nothing is applied on failure. outId receives the new op's id.
  int put(const ObjId& obj, const Prop& key, const NewValue& value, OpId* outId = nullptr);
  // Inserts so that the new element gets the visible index.
  int insert(const ObjId& obj, uint64_t index, const NewValue& value, OpId* outId = nullptr);
  // Deleting a map key without a value keeps no op and returns 0.
  int remove(const ObjId& obj, const Prop& key);
  // Adds delta to the counter at the key; 3 when it holds no counter.
  int increment(const ObjId& obj, const Prop& key, int64_t delta, OpId* outId = nullptr);

  // The new change's hash, or nothing (and the transaction stays open) when
  // no op is pending. Time comes from the wall clock.
  std::optional<ChangeHash> commit();
  // Rolls back every pending op, without events; later calls return 13.
  void discard();

  size_t pendingCount() const { return pending_.size(); }
  bool finished() const { return finished_; }

 private:
  OpId nextId() const { return OpId{startOp_ + pending_.size(), actorIndex_}; }
  int checkObject(const ObjId& obj, const Prop& key) const;
  int putOrDelete(const ObjId& obj, const Prop& key, OpAction action, OpId* outId);
  void keep(const ObjId& obj, Op op, OpId* outId);

  Document& doc_;
  uint64_t actorIndex_;
  uint64_t seq_;
  uint64_t startOp_;
  uint64_t lastOp_;
  std::vector<ChangeHash> deps_;
  std::vector<PendingOp> pending_;
  bool finished_ = false;
  bool explicitCounters_ = false;
};

}  // namespace zorva::crdt

#endif  // ZP_CRDT_TRANSACTION_H
