// ThreadSafeObjects: the upload queue's container, a string list whose lines carry owned
// objects, behind one recursive lock that the main thread and the upload threads share.
//
// Lines are local paths, compared exactly (Linux paths are case-sensitive: "A.txt" and
// "a.txt" are two files), and keep their insertion order. A line owns
// its object through a shared pointer: deleting the line gives up the list's share, and
// the object is freed once nobody else (an upload thread that still works on it) holds
// one. Iterating code takes the lock for the whole loop:
//
//   auto& lines = list.Lock();
//   try { for (auto& line : lines) ... } catch (...) { list.Unlock(); throw; }
//   list.Unlock();
//
// or, simpler, holds a TThreadSafeStringList<T>::Locked for the loop.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

class TThreadSafeObject {
 public:
  TThreadSafeObject() = default;
  virtual ~TThreadSafeObject() = default;
  TThreadSafeObject(const TThreadSafeObject&) = delete;
  TThreadSafeObject& operator=(const TThreadSafeObject&) = delete;

  void Lock() { FCriticalSection.lock(); }
  void Unlock() { FCriticalSection.unlock(); }

 protected:
  // Recursive: a method called while the same thread iterates does not block. Taken
  // before any lock of a listed object.
  std::recursive_mutex FCriticalSection;
};

template <class T>
class TThreadSafeStringList : public TThreadSafeObject {
 public:
  struct TLine {
    std::string Text;
    std::shared_ptr<T> Object;
  };
  using TLines = std::vector<TLine>;

  // Holds the lock while it lives; gives the lines.
  class Locked {
   public:
    explicit Locked(TThreadSafeStringList& List) : FList(List), FLines(List.Lock()) {}
    ~Locked() { FList.Unlock(); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
    TLines& Lines() { return FLines; }

   private:
    TThreadSafeStringList& FList;
    TLines& FLines;
  };

  ~TThreadSafeStringList() override {
    TLines lines;
    {
      std::lock_guard l(FCriticalSection);
      lines.swap(FStringList);
    }
    // The objects go after the lock is given back: freeing one may wait for its thread.
  }

  // Appends AItem with AObject unless a line equals AItem; true when added.
  bool AddObject(const std::string& AItem, std::shared_ptr<T> AObject) {
    std::lock_guard l(FCriticalSection);
    if (Find(AItem) != FStringList.end()) return false;
    FStringList.push_back({AItem, std::move(AObject)});
    return true;
  }
  // A line without object; false for a duplicate.
  bool Add(const std::string& AItem) { return AddObject(AItem, nullptr); }

  std::size_t Count() {
    std::lock_guard l(FCriticalSection);
    return FStringList.size();
  }
  bool Empty() { return Count() == 0; }
  // Whether the list holds MaxCount lines or more.
  bool Full(std::size_t MaxCount) { return Count() >= MaxCount; }

  // Takes the lock and gives the lines for iteration; pair with Unlock.
  TLines& Lock() {
    FCriticalSection.lock();
    return FStringList;
  }
  void Unlock() { FCriticalSection.unlock(); }

  // The object of the first line equal to AItem, or none.
  std::shared_ptr<T> ObjectByItem(const std::string& AItem) {
    std::lock_guard l(FCriticalSection);
    auto it = Find(AItem);
    return it == FStringList.end() ? nullptr : it->Object;
  }
  // The object at Index, or none outside the list.
  std::shared_ptr<T> ObjectAt(std::size_t Index) {
    std::lock_guard l(FCriticalSection);
    return Index < FStringList.size() ? FStringList[Index].Object : nullptr;
  }
  // Every object in list order, taken under the lock.
  std::vector<std::shared_ptr<T>> Objects() {
    std::lock_guard l(FCriticalSection);
    std::vector<std::shared_ptr<T>> out;
    out.reserve(FStringList.size());
    for (auto& line : FStringList) out.push_back(line.Object);
    return out;
  }

  // Deletes the first line equal to AItem; nothing when there is none.
  // Never throws.
  void Remove(const std::string& AItem) noexcept {
    std::shared_ptr<T> released;
    try {
      std::lock_guard l(FCriticalSection);
      auto it = Find(AItem);
      if (it == FStringList.end()) return;
      released = std::move(it->Object);
      FStringList.erase(it);
    } catch (...) {
    }
  }
  // Deletes the line that carries exactly Object; true when there was one.
  bool RemoveObject(const std::shared_ptr<T>& Object) noexcept {
    std::shared_ptr<T> released;
    std::lock_guard l(FCriticalSection);
    auto it = std::find_if(FStringList.begin(), FStringList.end(),
                           [&](const TLine& line) { return line.Object == Object; });
    if (it == FStringList.end()) return false;
    released = std::move(it->Object);
    FStringList.erase(it);
    return true;
  }
  void Clear() {
    TLines lines;
    std::lock_guard l(FCriticalSection);
    lines.swap(FStringList);
  }

 private:
  typename TLines::iterator Find(const std::string& AItem) {
    return std::find_if(FStringList.begin(), FStringList.end(),
                        [&](const TLine& line) { return line.Text == AItem; });
  }

  TLines FStringList;  // guarded by FCriticalSection
};
