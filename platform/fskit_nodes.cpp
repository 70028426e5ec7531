/*
 * Keeps the kernel's items as nodes owned by a map from id, plus an index that reaches each linked
 * node by its parent's id and name. Every public method that touches them takes the one mutex_,
 * often then calling a _locked helper. A lookup either raises an existing linked child's count or
 * makes a node with the next id; a forget lowers the count and drops the node from both at zero.
 * Unlink and rename change only what the index reaches, so a node still held by shared_ptr keeps
 * working, and paths are rebuilt by walking parent pointers up to the root.
 */
#include "fskit_nodes.h"

#include <functional>
#include <vector>

namespace platform::fskit {

Node::Node(NodeId node_id, std::shared_ptr<Node> parent_node, std::string node_name)
    : id(node_id), parent_(std::move(parent_node)), name_(std::move(node_name)) {}

// state() gives up its unique_ptr once the pointer is installed, so this atomic is the only owner
// and the node frees it here.
Node::~Node() { delete state_.load(std::memory_order_acquire); }

NodeState& Node::state() {
  NodeState* made = state_.load(std::memory_order_acquire);
  if (made) return *made;
  auto fresh = std::make_unique<NodeState>();
  // Two threads may each allocate a state; only one pointer is installed. On failure
  // compare_exchange writes the winner's pointer into made, and the loser's unique_ptr frees its
  // own copy on return.
  if (state_.compare_exchange_strong(made, fresh.get(), std::memory_order_acq_rel, std::memory_order_acquire))
    return *fresh.release();
  return *made;  // another thread made it first; ours goes
}

size_t NodeTable::hash_of(const EntryKey& k) {
  // The parent id is multiplied before the XOR so that the same name under neighbouring parent ids
  // does not land on neighbouring hashes.
  return std::hash<std::string_view>{}(k.name) ^ (std::hash<NodeId>{}(k.parent) * 0x9e3779b97f4a7c15ull);
}

NodeTable::NodeTable() { clear(); }

void NodeTable::clear() {
  std::lock_guard lock(mutex_);
  nodes_.clear();
  entries_.clear();
  // Ids start again at 2 after a clear, so an id from one mount can name a different node in the
  // next.
  next_id_ = kRootNodeId + 1;
  auto root = std::make_shared<Node>(kRootNodeId, nullptr, std::string());
  root->lookups = 1;  // the kernel holds the root for the whole mount
  nodes_.emplace(kRootNodeId, std::move(root));
}

Node* NodeTable::child_locked(const EntryKey& key, size_t hash) const {
  return entries_.find(hash, [&](const Node* node) {
    // Reads the child's parent_ and name_, which is why those change only under mutex_ and only
    // while the node is out of the index.
    return node->parent_->id == key.parent && node->name_ == key.name;
  });
}

void NodeTable::unlink_locked(const EntryKey& key) {
  const size_t hash = hash_of(key);
  Node* node = child_locked(key, hash);
  if (!node) return;
  // The node stays in nodes_ until the kernel forgets it; it only stops being reachable by name.
  node->linked_ = false;
  entries_.erase(hash, node);
}

std::shared_ptr<Node> NodeTable::get(NodeId id) const {
  std::lock_guard lock(mutex_);
  auto it = nodes_.find(id);
  return it == nodes_.end() ? nullptr : it->second;
}

std::shared_ptr<Node> NodeTable::find_child(NodeId parent, const std::string& name) const {
  std::lock_guard lock(mutex_);
  Node* child = child_locked({parent, name});
  if (!child) return nullptr;
  auto node = nodes_.find(child->id);
  return node == nodes_.end() ? nullptr : node->second;
}

std::shared_ptr<Node> NodeTable::add_lookup(NodeId parent, const std::string& name) {
  std::lock_guard lock(mutex_);
  Node* node = add_lookup_locked(parent, name);
  // at() cannot miss: add_lookup_locked just found or inserted that id under the same lock.
  return node ? nodes_.at(node->id) : nullptr;
}

void NodeTable::add_lookup_ids(NodeId parent, const std::vector<std::string_view>& names, std::vector<NodeId>& ids) {
  std::vector<size_t> hashes(names.size());
  // The hashes are computed before locking, keeping the string hashing out of the locked section.
  for (size_t i = 0; i < names.size(); ++i) hashes[i] = hash_of(EntryKey{parent, names[i]});
  ids.resize(names.size());
  std::lock_guard lock(mutex_);
  for (size_t hash : hashes) entries_.prefetch_slot(hash);
  for (size_t hash : hashes) entries_.prefetch_node(hash);
  for (size_t i = 0; i < names.size(); ++i) {
    Node* node = add_lookup_locked(parent, names[i], hashes[i]);
    // 0 never names a node, as ids start at kRootNodeId, which is 1.
    ids[i] = node ? node->id : 0;
  }
}

Node* NodeTable::add_lookup_locked(NodeId parent, std::string_view name, size_t hash) {
  auto parent_it = nodes_.find(parent);
  if (parent_it == nodes_.end()) return nullptr;
  if (Node* child = child_locked({parent, name}, hash)) {
    child->lookups.fetch_add(1);
    return child;
  }
  auto node = std::make_shared<Node>(next_id_++, parent_it->second, std::string(name));
  node->lookups = 1;
  nodes_.emplace(node->id, node);
  entries_.insert(hash, node.get());
  return node.get();
}

void NodeTable::forget(NodeId id, uint64_t count) {
  if (id == kRootNodeId) return;
  std::lock_guard lock(mutex_);
  auto it = nodes_.find(id);
  if (it == nodes_.end()) return;
  auto& node = it->second;
  uint64_t before = node->lookups.load();
  // Saturates: with 5 lookups held, a forget of 7 leaves 0 rather than wrapping.
  node->lookups = before > count ? before - count : 0;
  if (node->lookups > 0) return;
  // Only a linked node is in entries_; an unlinked one was erased when it lost its name.
  if (node->linked_) entries_.erase(hash_of(node.get()), node.get());
  nodes_.erase(it);
}

std::string NodeTable::path_locked(const Node& node) const {
  std::vector<const Node*> chain;
  // For c below b below a the chain is c, b, a, read back to front as "\a\b\c"; the root alone
  // gives an empty chain.
  for (const Node* n = &node; n && n->id != kRootNodeId; n = n->parent_.get()) chain.push_back(n);
  if (chain.empty()) return "\\";
  std::string out;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    out += '\\';
    out += (*it)->name_;
  }
  return out;
}

std::string NodeTable::path(const Node& node) const {
  std::lock_guard lock(mutex_);
  return path_locked(node);
}

std::optional<std::string> NodeTable::child_path(NodeId parent, const std::string& name) const {
  std::lock_guard lock(mutex_);
  auto it = nodes_.find(parent);
  if (it == nodes_.end()) return std::nullopt;
  auto base = path_locked(*it->second);
  // Keeps a child of the root at "\name" rather than "\\name".
  if (base != "\\") base += '\\';
  return base + name;
}

bool NodeTable::is_linked(const Node& node) const {
  std::lock_guard lock(mutex_);
  return node.linked_;
}

std::shared_ptr<Node> NodeTable::find_path(const std::string& drive_path) const {
  std::lock_guard lock(mutex_);
  NodeId current = kRootNodeId;
  size_t pos = 0;
  while (pos < drive_path.size()) {
    // Runs of backslashes are skipped, so "\\a\\\\b" reaches the same node as "\a\b", and an empty
    // path gives the root.
    if (drive_path[pos] == '\\') {
      ++pos;
      continue;
    }
    auto end = drive_path.find('\\', pos);
    if (end == std::string::npos) end = drive_path.size();
    Node* child = child_locked({current, std::string_view(drive_path).substr(pos, end - pos)});
    if (!child) return nullptr;
    current = child->id;
    pos = end;
  }
  auto it = nodes_.find(current);
  return it == nodes_.end() ? nullptr : it->second;
}

void NodeTable::unlink(NodeId parent, const std::string& name) {
  std::lock_guard lock(mutex_);
  unlink_locked({parent, name});
}

void NodeTable::rename(NodeId parent, const std::string& name, NodeId new_parent, const std::string& new_name) {
  std::lock_guard lock(mutex_);
  Node* moved = child_locked({parent, name});
  auto parent_it = nodes_.find(new_parent);
  if (!moved || parent_it == nodes_.end()) return;
  // Out of the index before its key changes; the item at the new name loses its link.
  entries_.erase(hash_of(moved), moved);
  // The moved node is already out of the index, so this can only unlink another item at the new
  // name.
  unlink_locked({new_parent, new_name});
  moved->parent_ = parent_it->second;
  moved->name_ = new_name;
  entries_.insert(hash_of(moved), moved);
}

size_t NodeTable::size() const {
  std::lock_guard lock(mutex_);
  return nodes_.size();
}

}  // namespace platform::fskit
