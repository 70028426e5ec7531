// The kit's node table: our own node ids for the items the kernel knows, with the
// kernel's lookup counts, and the drive path of each node.
//
// A node lives in the table while the kernel holds lookups on it; handles and running
// handlers keep their own shared_ptr, so a node is never freed while in use, even after
// it was unlinked or forgotten.
#pragma once

#include "fskit_node_index.h"
#include "fskit_types.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>
#include <unordered_map>

namespace platform::fskit {

using NodeId = uint64_t;
inline constexpr NodeId kRootNodeId = 1;

class NodeTable;

// What a node needs once a request opens, changes, renames or deletes its item: its
// locks, the provider's context and its handles. Made on first need and kept for the
// node's life: a listed folder of 100,000 items makes as many nodes, most of which are
// never opened, and the locks alone would triple each one's size.
struct NodeState {
  // Held shared by every request that reaches the provider through this item's handles
  // or opens it (open, read, write, size and times through a handle, close), and
  // exclusively while its name is deleted or replaced, so that none of them sees the name
  // already taking another item but this node not yet detached. The outermost lock of a
  // node: taken before open_mutex; a rename takes those of both nodes with std::lock.
  std::shared_mutex io_mutex;

  // Serialises the open, create and close handlers of this file so that the shared
  // context and handle count change as one step. Taken before context_mutex and before
  // the table's mutex; held while a provider handler runs, never while calling libfuse.
  std::mutex open_mutex;
  // Guards context and handles. A leaf: nothing is locked while it is held.
  std::mutex context_mutex;
  Context context;   // the provider's per-file context, shared by every handle
  int handles = 0;   // open handles of this node
  // Set once, when the item lost its name while open (deleted or replaced): requests
  // through its handles then go to its former path (detached_as) with the context
  // alone, never to the item that has the name now.
  bool detached = false;
  bool detached_served = false;  // the provider serves it from its context (file_detached)
  // Set when a read answers with content or a write starts: from then on the kernel may
  // keep its pages.
  std::atomic<bool> content_given{false};
  struct Detached {
    std::string path;  // the path it had
    FileInfo info;     // what it was when it lost the name
  };
  // Set with detached. Apart: few nodes are ever detached.
  std::unique_ptr<Detached> detached_as;
};

// One item known to the kernel. Not copyable: it owns its open-file state.
struct Node {
  Node(NodeId node_id, std::shared_ptr<Node> parent_node, std::string node_name);
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  const NodeId id;
  // References the kernel holds (entry replies minus forgets).
  std::atomic<uint64_t> lookups{0};

  // The open-file state, made on the first call (by whichever thread comes first).
  NodeState& state();
  // The state if some request made it, else nullptr: an item never opened has no
  // context and was never detached (only an open item is detached).
  NodeState* state_if_made() const { return state_.load(std::memory_order_acquire); }

 private:
  friend class NodeTable;
  std::atomic<NodeState*> state_{nullptr};  // owned; freed with the node
  // Guarded by the table's mutex.
  std::shared_ptr<Node> parent_;
  std::string name_;
  bool linked_ = true;  // reachable by its parent and name
};

class NodeTable {
 public:
  NodeTable();
  NodeTable(const NodeTable&) = delete;
  NodeTable& operator=(const NodeTable&) = delete;

  // The node with this id, or nullptr.
  std::shared_ptr<Node> get(NodeId id) const;
  // The linked child of parent named name, or nullptr.
  std::shared_ptr<Node> find_child(NodeId parent, const std::string& name) const;
  // The linked child (made when missing) with one more kernel lookup; nullptr when the
  // parent is unknown.
  std::shared_ptr<Node> add_lookup(NodeId parent, const std::string& name);
  // add_lookup for each of names (one page of a listing): into ids, each node's id, or 0
  // when the parent is unknown.
  void add_lookup_ids(NodeId parent, const std::vector<std::string_view>& names, std::vector<NodeId>& ids);
  // The kernel drops count lookups; a node left with none leaves the table (never the root).
  void forget(NodeId id, uint64_t count);

  // Drive path of a node: "\" for the root, "\a\b" below it.
  std::string path(const Node& node) const;
  // Drive path of a child name under parent, or nullopt when the parent is unknown.
  std::optional<std::string> child_path(NodeId parent, const std::string& name) const;
  // Whether node is still reachable by its parent and name (never deleted or replaced).
  bool is_linked(const Node& node) const;
  // The linked node at a drive path, or nullptr when the kernel does not know it.
  std::shared_ptr<Node> find_path(const std::string& drive_path) const;

  // The name under parent no longer reaches its node (deleted).
  void unlink(NodeId parent, const std::string& name);
  // Moves the node at (parent, name) to (new_parent, new_name); a node there before is unlinked.
  void rename(NodeId parent, const std::string& name, NodeId new_parent, const std::string& new_name);

  // Nodes in the table (the root included).
  size_t size() const;
  // Back to the root alone, for the next mount.
  void clear();

 private:
  // A linked child as the name index finds it: its parent's id and its name. The index
  // holds the nodes themselves, so a name is kept once (in its node), not again as a key.
  struct EntryKey {
    NodeId parent;
    std::string_view name;
  };
  static EntryKey key_of(const Node* node) { return {node->parent_->id, node->name_}; }
  static size_t hash_of(const EntryKey& key);
  static size_t hash_of(const Node* node) { return hash_of(key_of(node)); }

  std::string path_locked(const Node& node) const;
  // The linked child at key, or nullptr. Called with mutex_ held.
  Node* child_locked(const EntryKey& key) const { return child_locked(key, hash_of(key)); }
  Node* child_locked(const EntryKey& key, size_t hash) const;
  // add_lookup, called with mutex_ held.
  Node* add_lookup_locked(NodeId parent, std::string_view name) {
    return add_lookup_locked(parent, name, hash_of(EntryKey{parent, name}));
  }
  Node* add_lookup_locked(NodeId parent, std::string_view name, size_t hash);
  // Takes the child at key out of the index and marks it unlinked. Called with mutex_ held.
  void unlink_locked(const EntryKey& key);

  // Guards the maps and every node's parent_, name_ and linked_ (a node's parent and name
  // change only while it is out of entries_, whose hashing reads them). Taken after a node's
  // open_mutex; never held while a provider handler or libfuse runs.
  mutable std::mutex mutex_;
  std::unordered_map<NodeId, std::shared_ptr<Node>> nodes_;
  // Every linked node but the root, found by its parent and name. Each node in it is
  // also in nodes_, which owns it.
  NodeIndex entries_;
  NodeId next_id_ = kRootNodeId + 1;
};

}  // namespace platform::fskit
