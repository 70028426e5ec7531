// The hand-off's waiting jobs, in delivery order. A job is a request (Item) or a scan of
// the drives' changed copies (Recover not empty). Requests are found by their local file
// and counted by their cached copy without walking the queue: while an unpack outruns
// the upload program thousands wait, and every close and every report looks them up.
//
// At most one request per local file waits (Put replaces it in its place). Keys of a
// request: its local file (Item.Request.LocalName) and its copy (Item.ChangedCopy, or
// the local file when it has none).
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

template <class TJob>
class TUploadJobQueue {
 public:
  bool Empty() const { return FJobs.empty(); }
  std::size_t Size() const { return FJobs.size(); }

  // Queues Job at the back or the front; a request for a local file already waiting
  // takes that one's place instead, wherever it waits.
  void Put(TJob Job, bool Front) {
    if (IsRequest(Job)) {
      if (auto same = FByFile.find(FileOf(Job)); same != FByFile.end()) {
        const TIterator at = same->second;  // Uncount erases the entry same points to
        Uncount(*at);
        *at = std::move(Job);
        Count(at);
        return;
      }
    }
    const auto at = FJobs.insert(Front ? FJobs.begin() : FJobs.end(), std::move(Job));
    if (IsRequest(*at)) Count(at);
  }

  // Puts back a request that could not go (first again), unless a newer one for its
  // file waits: that one stands.
  void PutBack(TJob Job) {
    if (!HasFile(FileOf(Job))) Put(std::move(Job), true);
  }

  // The first job, taken out of the queue.
  TJob TakeFront() {
    TJob job = std::move(FJobs.front());
    FJobs.pop_front();
    if (IsRequest(job)) Uncount(job);
    return job;
  }

  // Whether a request for the local file waits.
  bool HasFile(const std::string& LocalName) const { return FByFile.count(LocalName) > 0; }
  // Whether a request of the copy waits.
  bool HasCopy(const std::string& Copy) const { return FCopies.count(Copy) > 0; }

  // Takes out the requests whose copy Matches, in queue order.
  std::vector<TJob> TakeRequests(const std::function<bool(const std::string& Copy)>& Matches) {
    std::vector<TJob> taken;
    for (auto job = FJobs.begin(); job != FJobs.end();) {
      if (IsRequest(*job) && Matches(CopyOf(*job))) {
        Uncount(*job);
        taken.push_back(std::move(*job));
        job = FJobs.erase(job);
      } else {
        ++job;
      }
    }
    return taken;
  }

  // Every job, to change what neither key depends on (the drive a job names).
  void ForEach(const std::function<void(TJob&)>& Change) {
    for (auto& job : FJobs) Change(job);
  }

 private:
  using TIterator = typename std::list<TJob>::iterator;

  static bool IsRequest(const TJob& Job) { return Job.Recover.empty(); }
  static const std::string& FileOf(const TJob& Job) { return Job.Item.Request.LocalName; }
  static const std::string& CopyOf(const TJob& Job) {
    return Job.Item.ChangedCopy.empty() ? Job.Item.Request.LocalName : Job.Item.ChangedCopy;
  }

  void Count(TIterator At) {
    FByFile.emplace(FileOf(*At), At);
    ++FCopies[CopyOf(*At)];
  }
  void Uncount(const TJob& Job) {
    FByFile.erase(FileOf(Job));
    Drop(CopyOf(Job));
  }
  void Drop(const std::string& Copy) {
    if (auto count = FCopies.find(Copy); count != FCopies.end() && --count->second == 0) FCopies.erase(count);
  }

  std::list<TJob> FJobs;
  std::unordered_map<std::string, TIterator> FByFile;
  std::unordered_map<std::string, std::size_t> FCopies;
};
