// The hand-off's queue of waiting jobs: order, a request replaced in its place, requests
// found by local file and counted by copy as they come and go, scans apart.
#include "drive/upload_job_queue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct TRequest {
  std::string LocalName;
};
struct TItem {
  TRequest Request;
  std::string ChangedCopy;
  int Save = 0;
};
struct TJob {
  std::vector<int> Recover;  // a scan when not empty
  TItem Item;
};

TJob Request(const std::string& File, const std::string& Copy, int Save) { return TJob{{}, {{File}, Copy, Save}}; }
TJob Scan() { return TJob{{1}, {}}; }

// The queue's jobs, taken out in order: "file:save", or "scan".
std::vector<std::string> Drain(TUploadJobQueue<TJob>& Queue) {
  std::vector<std::string> out;
  while (!Queue.Empty()) {
    const TJob job = Queue.TakeFront();
    out.push_back(job.Recover.empty() ? job.Item.Request.LocalName + ":" + std::to_string(job.Item.Save) : "scan");
  }
  return out;
}

}  // namespace

TEST(UploadJobQueue, ARequestForAWaitingFileTakesItsPlace) {
  TUploadJobQueue<TJob> queue;
  queue.Put(Request("a", "", 1), false);
  queue.Put(Scan(), false);
  queue.Put(Request("b", "", 2), false);
  queue.Put(Request("c", "", 3), true);
  queue.Put(Request("a", "", 4), false);  // replaces a:1 where it waits, not at the back
  queue.Put(Request("b", "", 5), true);   // nor at the front
  EXPECT_EQ(queue.Size(), 4u);
  // A request put back after a failed delivery goes first, unless a newer one waits.
  queue.PutBack(Request("a", "", 0));
  queue.PutBack(Request("d", "", 6));
  EXPECT_EQ(Drain(queue), (std::vector<std::string>{"d:6", "c:3", "a:4", "scan", "b:5"}));
  EXPECT_FALSE(queue.HasFile("a"));
  EXPECT_FALSE(queue.HasCopy("a"));
}

// Several local files of one copy (an editor's temporary copies) count for it until the
// last is gone; a request without a copy counts for its local file; a request that
// replaces another for another copy moves the count.
TEST(UploadJobQueue, CopiesAreCountedWhileARequestOfThemWaits) {
  TUploadJobQueue<TJob> queue;
  queue.Put(Request("/tmp/doc-1", "/cache/doc", 1), false);
  queue.Put(Request("/tmp/doc-2", "/cache/doc", 2), false);
  queue.Put(Request("/cache/plain", "", 3), false);
  queue.Put(Scan(), false);
  EXPECT_TRUE(queue.HasCopy("/cache/doc"));
  EXPECT_TRUE(queue.HasCopy("/cache/plain"));
  EXPECT_TRUE(queue.HasFile("/tmp/doc-1"));
  EXPECT_FALSE(queue.HasFile("/cache/doc"));

  queue.TakeFront();
  EXPECT_TRUE(queue.HasCopy("/cache/doc")) << "the second temporary copy still waits";
  EXPECT_FALSE(queue.HasFile("/tmp/doc-1"));
  queue.Put(Request("/tmp/doc-2", "/cache/other", 4), false);
  EXPECT_FALSE(queue.HasCopy("/cache/doc"));
  EXPECT_TRUE(queue.HasCopy("/cache/other"));
  EXPECT_EQ(Drain(queue), (std::vector<std::string>{"/tmp/doc-2:4", "/cache/plain:3", "scan"}));
  EXPECT_FALSE(queue.HasCopy("/cache/other"));
  EXPECT_FALSE(queue.HasCopy("/cache/plain"));
}

TEST(UploadJobQueue, TakenRequestsLeaveTheRestInOrderAndAreForgotten) {
  TUploadJobQueue<TJob> queue;
  queue.Put(Request("/c/dir/a", "", 1), false);
  queue.Put(Request("/c/b", "", 2), false);
  queue.Put(Scan(), false);
  queue.Put(Request("/t/x", "/c/dir/x", 3), false);
  queue.Put(Request("/c/dir/y", "", 4), false);
  const auto taken = queue.TakeRequests([](const std::string& Copy) { return Copy.rfind("/c/dir/", 0) == 0; });
  std::vector<std::string> names;
  for (const auto& job : taken) names.push_back(job.Item.Request.LocalName);
  EXPECT_EQ(names, (std::vector<std::string>{"/c/dir/a", "/t/x", "/c/dir/y"}));
  EXPECT_FALSE(queue.HasFile("/t/x"));
  EXPECT_FALSE(queue.HasCopy("/c/dir/x"));
  // A taken file queued again goes to the back, as a new request.
  queue.Put(Request("/c/dir/a", "", 5), false);
  EXPECT_EQ(Drain(queue), (std::vector<std::string>{"/c/b:2", "scan", "/c/dir/a:5"}));
}
