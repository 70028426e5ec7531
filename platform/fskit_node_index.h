// The kit's index of linked nodes by parent and name: open addressing over one flat
// array of (hash, node) slots. A look-up usually costs one probe into the array and a
// read of the node it finds, where a node-based set costs a bucket, a link and a node
// apiece: a listing of 10,000 items makes 10,000 of them.
#pragma once

#include <cstddef>
#include <vector>

namespace platform::fskit {

struct Node;

class NodeIndex {
 public:
  // The node stored with hash that match(node) accepts, or nullptr.
  template <class Match>
  Node* find(size_t hash, Match&& match) const {
    if (slots_.empty()) return nullptr;
    for (size_t i = hash & mask(); slots_[i].node; i = (i + 1) & mask())
      if (slots_[i].hash == hash && match(slots_[i].node)) return slots_[i].node;
    return nullptr;
  }
  // Asks the processor to fetch the slot where a look-up of hash starts, and once that
  // is at hand the node it holds: look-ups of many names then wait for memory together
  // rather than one after another.
  void prefetch_slot(size_t hash) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[hash & mask()]);
  }
  void prefetch_node(size_t hash) const {
    if (slots_.empty()) return;
    const Slot& slot = slots_[hash & mask()];
    if (slot.hash == hash && slot.node) __builtin_prefetch(slot.node);
  }
  // Adds node (not in the index) under hash.
  void insert(size_t hash, Node* node);
  // Takes node, stored under hash, out; false when it is not there.
  bool erase(size_t hash, const Node* node);
  size_t size() const { return used_; }
  void clear();

 private:
  struct Slot {
    size_t hash = 0;
    Node* node = nullptr;  // nullptr: free
  };
  size_t mask() const { return slots_.size() - 1; }
  void grow();
  // Puts slot in the first free slot from its home on (there is one: at most half are used).
  void place(const Slot& slot);

  std::vector<Slot> slots_;  // a power of two long, at most half used
  size_t used_ = 0;
};

}  // namespace platform::fskit
