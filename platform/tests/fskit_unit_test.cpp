// The kit's parts that need no mount: error mapping, node table, module status, the
// process records behind the denied-caller check.
#include "platform/fskit_denied.h"
#include "platform/fskit_errors.h"
#include "platform/fskit_module.h"
#include "platform/fskit_node_index.h"
#include "platform/fskit_nodes.h"
#include "platform/processes.h"

#include "fskit_test_util.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <random>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace platform::fskit;

TEST(FsKitErrors, WindowsCodesMapToErrno) {
  const std::pair<uint32_t, int> table[] = {
      {0, 0},          {2, ENOENT}, {5, EACCES}, {32, EBUSY},  {183, EEXIST},
      {145, ENOTEMPTY}, {87, EINVAL}, {21, EIO}, {30, EIO}, {1359, EIO}, {999999, EIO},
  };
  for (auto [code, error] : table) EXPECT_EQ(errno_from_windows_error(code), error) << code;
}

// The name index against a plain map, with hashes from a small range so that runs of
// neighbouring slots form, wrap past the array's end and close up again on erase: every
// stored node stays findable and no erased one is found.
TEST(FsKitNodes, TheNameIndexFindsEveryStoredNodeThroughInsertsAndErases) {
  std::deque<Node> nodes;
  for (NodeId id = 0; id < 3000; ++id) nodes.emplace_back(id + 2, nullptr, std::string());
  for (size_t hash_range : {size_t{7}, size_t{64}, size_t{1} << 40}) {
    SCOPED_TRACE(hash_range);
    NodeIndex index;
    std::map<const Node*, size_t> model;  // node -> hash
    std::mt19937_64 random(hash_range);
    auto find = [&](const Node* node, size_t hash) {
      return index.find(hash, [&](const Node* candidate) { return candidate == node; });
    };
    for (int step = 0; step < 20000; ++step) {
      Node* node = &nodes[random() % nodes.size()];
      if (auto it = model.find(node); it != model.end()) {
        ASSERT_EQ(find(node, it->second), node);
        ASSERT_TRUE(index.erase(it->second, node));
        ASSERT_FALSE(index.erase(it->second, node)) << "erased twice";
        model.erase(it);
        ASSERT_EQ(find(node, 0), nullptr);
      } else {
        // Hashes whose low bits (the home slot) often equal and often sit at the end.
        const size_t hash = (random() % hash_range) | (random() % 4 == 0 ? ~size_t{0} >> 1 : 0);
        index.insert(hash, node);
        model.emplace(node, hash);
      }
      if (step % 1000 == 999) {
        ASSERT_EQ(index.size(), model.size());
        for (const auto& [stored, hash] : model) ASSERT_EQ(find(stored, hash), stored);
      }
    }
    index.clear();
    EXPECT_EQ(index.size(), 0u);
    EXPECT_EQ(find(&nodes[0], 0), nullptr);
  }
}

TEST(FsKitNodes, LookupCountsDecideWhenANodeLeavesAndUsersKeepIt) {
  NodeTable table;
  auto dir = table.add_lookup(kRootNodeId, "docs");
  auto file = table.add_lookup(dir->id, "a.txt");
  ASSERT_TRUE(dir && file);
  EXPECT_EQ(table.add_lookup(dir->id, "a.txt"), file);  // same name, same node
  EXPECT_EQ(table.path(*file), "\\docs\\a.txt");
  EXPECT_EQ(table.find_path("\\docs\\a.txt"), file);

  table.forget(file->id, 1);
  EXPECT_EQ(table.get(file->id), file) << "one lookup is still held";
  table.forget(file->id, 1);
  EXPECT_EQ(table.get(file->id), nullptr);
  EXPECT_EQ(table.find_child(dir->id, "a.txt"), nullptr);
  EXPECT_EQ(table.path(*file), "\\docs\\a.txt") << "a handle's node stays usable";

  auto again = table.add_lookup(dir->id, "a.txt");
  EXPECT_NE(again->id, file->id) << "ids are never reused";
  table.forget(kRootNodeId, 100);
  EXPECT_NE(table.get(kRootNodeId), nullptr);
}

TEST(FsKitNodes, RenameAndUnlinkMoveNames) {
  NodeTable table;
  auto a = table.add_lookup(kRootNodeId, "a");
  auto b = table.add_lookup(kRootNodeId, "b");
  auto dir = table.add_lookup(kRootNodeId, "dir");
  table.rename(kRootNodeId, "a", dir->id, "b");
  EXPECT_EQ(table.path(*a), "\\dir\\b");
  EXPECT_EQ(table.find_path("\\dir\\b"), a);
  EXPECT_EQ(table.find_path("\\a"), nullptr);
  table.rename(kRootNodeId, "dir", kRootNodeId, "b");  // replaces b
  EXPECT_EQ(table.find_path("\\b"), dir);
  EXPECT_EQ(table.path(*a), "\\b\\b");
  EXPECT_EQ(table.get(b->id), b) << "the replaced node lives until forgotten";
  table.unlink(kRootNodeId, "b");
  EXPECT_EQ(table.find_path("\\b"), nullptr);
  EXPECT_EQ(table.child_path(dir->id, "x"), "\\b\\x");
  EXPECT_EQ(table.child_path(kRootNodeId, "x"), "\\x");
}

TEST(FsKitNodes, AForgottenReplacedNodeLeavesItsNameToTheNodeThatTookIt) {
  NodeTable table;
  auto old = table.add_lookup(kRootNodeId, "x");
  auto moved = table.add_lookup(kRootNodeId, "y");
  table.rename(kRootNodeId, "y", kRootNodeId, "x");
  EXPECT_FALSE(table.is_linked(*old));
  table.forget(old->id, 1);
  EXPECT_EQ(table.find_child(kRootNodeId, "x"), moved);
  EXPECT_EQ(table.add_lookup(kRootNodeId, "x"), moved);
  EXPECT_EQ(table.find_child(kRootNodeId, "y"), nullptr);
  // Many names under one parent, and the same names under another, stay apart.
  auto dir = table.add_lookup(kRootNodeId, "dir");
  for (int i = 0; i < 2000; ++i) {
    auto top = table.add_lookup(kRootNodeId, "n" + std::to_string(i));
    auto below = table.add_lookup(dir->id, "n" + std::to_string(i));
    ASSERT_NE(top, below);
  }
  EXPECT_EQ(table.path(*table.find_path("\\dir\\n1999")), "\\dir\\n1999");
  EXPECT_EQ(table.size(), 3u + 4000u);  // the root, x, dir and the names below
}

TEST(FsKitNodes, OpenStateIsMadeOnFirstNeedAndOnceAcrossThreads) {
  NodeTable table;
  auto node = table.add_lookup(kRootNodeId, "listed");
  EXPECT_EQ(node->state_if_made(), nullptr) << "a node only listed carries no locks";
  std::vector<NodeState*> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = &node->state(); });
  for (auto& t : threads) t.join();
  for (auto* state : seen) EXPECT_EQ(state, seen[0]);
  EXPECT_EQ(node->state_if_made(), seen[0]);
}

TEST(FsKitModule, InstalledMeansDeviceAndFusermount) {
  EXPECT_TRUE(fuse_available("/dev/fuse", ""));
  EXPECT_FALSE(fuse_available(std::string(std::getenv("VELMO_TEST_ROOT")) + "/no-device", ""));
  EXPECT_TRUE(module_installed("JVQ.Disk", 1));
}

TEST(FsKitModule, InstallRecordsTheProductAndRefusesOddNames) {
  bool reboot = true;
  install("JVQ.Disk", reboot);
  EXPECT_FALSE(reboot);
  EXPECT_TRUE(product_recorded("JVQ.Disk"));
  EXPECT_TRUE(std::filesystem::exists(std::string(std::getenv("VELMO_MACHINE_DIR")) + "/fskit/JVQ.Disk.installed"));
  uninstall("JVQ.Disk", reboot);
  EXPECT_FALSE(product_recorded("JVQ.Disk"));
  uninstall("JVQ.Disk", reboot);  // nothing left: no error

  for (const char* bad : {"", "..", "../x", "a/b", "a\\b"}) {
    try {
      install(bad, reboot);
      ADD_FAILURE() << bad;
    } catch (const Error& e) {
      EXPECT_EQ(e.code(), kErrorInvalidParameter) << bad;
    }
  }
}

TEST(FsKitModule, InstallWithoutTheRightGivesCode5) {
  // The machine folder is private to root here; the probe runs as nobody.
  EXPECT_EQ(fskit_test::run({FSKIT_PROBE, "install", "JVQ.Disk"}, true), 5);
  EXPECT_FALSE(product_recorded("JVQ.Disk"));
}

TEST(FsKitDenied, ProcessRecordsReadPastAnyCommandNameAndEndWithTheProcess) {
  // A thread's command name may hold blanks and parentheses; the fields come after it.
  std::optional<ProcessStat> named;
  pid_t tid = 0;
  std::thread([&] {
    prctl(PR_SET_NAME, "a) b (c) 1 2");
    tid = gettid();
    named = read_process_stat(tid);
  }).join();
  ASSERT_TRUE(named);
  EXPECT_EQ(named->parent, getppid());
  EXPECT_GT(named->start_time, 0u);
  auto self = read_process_stat(getpid());
  ASSERT_TRUE(self);
  EXPECT_EQ(self->start_time, platform::processes::start_time(getpid()));
  EXPECT_LE(self->start_time, named->start_time);

  // A zombie waiting to be reaped and a reaped process have no record.
  pid_t child = fork();
  if (child == 0) _exit(0);
  siginfo_t info{};
  ASSERT_EQ(waitid(P_PID, child, &info, WEXITED | WNOWAIT), 0);  // ended, not reaped
  EXPECT_FALSE(read_process_stat(child));
  waitpid(child, nullptr, 0);
  EXPECT_FALSE(read_process_stat(child));
  EXPECT_FALSE(read_process_stat(0));
}
