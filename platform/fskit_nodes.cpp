#include "fskit_nodes.h"

#include <vector>

namespace platform::fskit {

Node::Node(NodeId node_id, std::shared_ptr<Node> parent_node, std::string node_name)
    : id(node_id), parent_(std::move(parent_node)), name_(std::move(node_name)) {}

NodeTable::NodeTable() { clear(); }

void NodeTable::clear() {
  std::lock_guard lock(mutex_);
  nodes_.clear();
  entries_.clear();
  next_id_ = kRootNodeId + 1;
  auto root = std::make_shared<Node>(kRootNodeId, nullptr, std::string());
  root->lookups = 1;  // the kernel holds the root for the whole mount
  nodes_.emplace(kRootNodeId, std::move(root));
}

std::string NodeTable::key(NodeId parent, const std::string& name) {
  // Names never hold '/', so the key cannot be ambiguous.
  return std::to_string(parent) + '/' + name;
}

std::shared_ptr<Node> NodeTable::get(NodeId id) const {
  std::lock_guard lock(mutex_);
  auto it = nodes_.find(id);
  return it == nodes_.end() ? nullptr : it->second;
}

std::shared_ptr<Node> NodeTable::find_child(NodeId parent, const std::string& name) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key(parent, name));
  if (it == entries_.end()) return nullptr;
  auto node = nodes_.find(it->second);
  return node == nodes_.end() ? nullptr : node->second;
}

std::shared_ptr<Node> NodeTable::add_lookup(NodeId parent, const std::string& name) {
  std::lock_guard lock(mutex_);
  auto parent_it = nodes_.find(parent);
  if (parent_it == nodes_.end()) return nullptr;
  auto k = key(parent, name);
  if (auto it = entries_.find(k); it != entries_.end()) {
    auto& node = nodes_.at(it->second);
    node->lookups.fetch_add(1);
    return node;
  }
  auto node = std::make_shared<Node>(next_id_++, parent_it->second, name);
  node->lookups = 1;
  nodes_.emplace(node->id, node);
  entries_.emplace(std::move(k), node->id);
  return node;
}

void NodeTable::forget(NodeId id, uint64_t count) {
  if (id == kRootNodeId) return;
  std::lock_guard lock(mutex_);
  auto it = nodes_.find(id);
  if (it == nodes_.end()) return;
  auto& node = it->second;
  uint64_t before = node->lookups.load();
  node->lookups = before > count ? before - count : 0;
  if (node->lookups > 0) return;
  if (node->linked_) {
    auto entry = entries_.find(key(node->parent_->id, node->name_));
    if (entry != entries_.end() && entry->second == id) entries_.erase(entry);
  }
  nodes_.erase(it);
}

std::string NodeTable::path_locked(const Node& node) const {
  std::vector<const Node*> chain;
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
    if (drive_path[pos] == '\\') {
      ++pos;
      continue;
    }
    auto end = drive_path.find('\\', pos);
    if (end == std::string::npos) end = drive_path.size();
    auto it = entries_.find(key(current, drive_path.substr(pos, end - pos)));
    if (it == entries_.end()) return nullptr;
    current = it->second;
    pos = end;
  }
  auto it = nodes_.find(current);
  return it == nodes_.end() ? nullptr : it->second;
}

void NodeTable::unlink(NodeId parent, const std::string& name) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key(parent, name));
  if (it == entries_.end()) return;
  if (auto node = nodes_.find(it->second); node != nodes_.end()) node->second->linked_ = false;
  entries_.erase(it);
}

void NodeTable::rename(NodeId parent, const std::string& name, NodeId new_parent, const std::string& new_name) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key(parent, name));
  auto parent_it = nodes_.find(new_parent);
  if (it == entries_.end() || parent_it == nodes_.end()) return;
  NodeId moved = it->second;
  entries_.erase(it);
  auto target_key = key(new_parent, new_name);
  if (auto old = entries_.find(target_key); old != entries_.end()) {
    if (auto node = nodes_.find(old->second); node != nodes_.end()) node->second->linked_ = false;
    entries_.erase(old);
  }
  auto node_it = nodes_.find(moved);
  if (node_it == nodes_.end()) return;
  node_it->second->parent_ = parent_it->second;
  node_it->second->name_ = new_name;
  entries_.emplace(std::move(target_key), moved);
}

size_t NodeTable::size() const {
  std::lock_guard lock(mutex_);
  return nodes_.size();
}

}  // namespace platform::fskit
