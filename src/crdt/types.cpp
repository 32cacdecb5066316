/*
 * Derives from an op's insert flag, key and action the list element it concerns and the number of
 * counters it takes.
 */
#include "crdt/types.h"

#include <cassert>

namespace zorva::crdt {

ElemId Op::elemId() const {
  if (insert) return id;
  const ElemId* elem = std::get_if<ElemId>(&key);
  assert(elem != nullptr && "element id of a map op");
  return elem != nullptr ? *elem : kListHead;
}

// A text run uses one counter per byte, so "abc" gives 3.
uint64_t Op::width() const {
  if (const auto* run = std::get_if<TextRunAction>(&action)) return run->text.size();
  return 1;
}

}  // namespace zorva::crdt
