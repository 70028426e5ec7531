#include "fskit_node_index.h"

#include <utility>

namespace platform::fskit {

void NodeIndex::insert(size_t hash, Node* node) {
  if ((used_ + 1) * 2 > slots_.size()) grow();
  place(Slot{hash, node});
  ++used_;
}

bool NodeIndex::erase(size_t hash, const Node* node) {
  if (slots_.empty()) return false;
  size_t hole = hash & mask();
  while (slots_[hole].node != node) {
    if (!slots_[hole].node) return false;
    hole = (hole + 1) & mask();
  }
  // Backward shift: each later slot of the run moves into the hole unless its own home
  // lies after the hole (cyclically), so every entry stays reachable from its home.
  for (size_t next = (hole + 1) & mask(); slots_[next].node; next = (next + 1) & mask()) {
    const size_t home = slots_[next].hash & mask();
    const bool stays = hole <= next ? (hole < home && home <= next) : (hole < home || home <= next);
    if (stays) continue;
    slots_[hole] = slots_[next];
    hole = next;
  }
  slots_[hole] = Slot{};
  --used_;
  return true;
}

void NodeIndex::clear() {
  slots_.clear();
  slots_.shrink_to_fit();
  used_ = 0;
}

void NodeIndex::grow() {
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(old.empty() ? 16 : old.size() * 2, Slot{});
  for (const Slot& slot : old)
    if (slot.node) place(slot);
}

void NodeIndex::place(const Slot& slot) {
  size_t i = slot.hash & mask();
  while (slots_[i].node) i = (i + 1) & mask();
  slots_[i] = slot;
}

}  // namespace platform::fskit
