// An in-memory drive written only against the kit's provider interface, for the kit's
// tests and benchmark. Paths are drive paths ("\" alone for the root); names are exact.
#pragma once

#include "platform/fskit.h"

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace fskit_test {

namespace fskit = platform::fskit;

class MemoryProvider : public fskit::Provider {
 public:
  MemoryProvider();

  // Items (parents must exist). Files get the archive attribute plus `attributes`.
  void add_folder(const std::string& path, int64_t index = 0, uint32_t attributes = 0);
  void add_file(const std::string& path, const std::string& data, int64_t index = 0, uint32_t attributes = 0);
  bool exists(const std::string& path) const;
  std::string content(const std::string& path) const;
  void set_size(const std::string& path, int64_t size);

  // What happened, one line per event: "open \a.txt by cat", "close \a.txt by cat", ...
  std::vector<std::string> events() const;
  void clear_events();

  // Open-file contexts alive now (made by open or create, dropped at the last close).
  std::atomic<int> live_contexts{0};

  // Hooks the tests set before mounting; they run inside the handlers.
  std::function<void(const std::string& path)> before_read;
  std::function<void(const std::string& path)> before_info;
  std::function<void(const std::string& path)> before_rename;
  // Edits each entry an enumeration returns (a drive may list less than get_file_info says).
  std::function<void(fskit::DirEntry& entry)> listed;
  // Whether entries come with what get_file_info says of them as the enumeration began.
  bool list_current = true;
  fskit::FileSystem* kit = nullptr;  // for originator names

  std::optional<fskit::FileInfo> get_file_info(const std::string& path) override;
  std::optional<fskit::DirEntry> enumerate_directory(const std::string& directory, fskit::Context& enumeration,
                                                     const std::string& mask, bool restart) override;
  void close_enumeration(const std::string& directory, fskit::Context& enumeration) override;
  void open_file(const std::string& path, uint32_t desired_access, fskit::Context& file) override;
  void create_file(const std::string& path, uint32_t desired_access, uint32_t attributes,
                   fskit::Context& file) override;
  void close_file(const std::string& path, fskit::Context& file) override;
  bool file_detached(const std::string& path, fskit::Context& file) override;
  size_t read_file(const std::string& path, const fskit::Context& file, int64_t position,
                   std::span<char> buffer) override;
  size_t write_file(const std::string& path, const fskit::Context& file, int64_t position,
                    std::span<const char> data) override;
  void set_end_of_file(const std::string& path, const fskit::Context& file, int64_t size) override;
  void set_file_attributes(const std::string& path, const fskit::Context& file,
                           const fskit::AttributeChange& change) override;
  void delete_file(const std::string& path) override;
  bool is_directory_empty(const std::string& path) override;
  void rename_or_move_file(const std::string& path, const std::string& new_path) override;
  // Recorded as "change-begins \a.txt -> \b.txt" (a delete: no arrow).
  void change_begins(const std::string& path, const std::string& new_path) override;
  fskit::VolumeSize volume_size() override { return {1ull << 40, 1ull << 39}; }

  // Whether file_detached keeps serving a detached file from its context (true) or
  // refuses (false).
  std::atomic<bool> serve_detached{true};

  struct Item {
    fskit::FileInfo info;
    std::string data;
  };

  // The per-file context this provider hands the kit. Reads and writes go by path, as
  // on the drive, until the kit says the file lost its name; then to the item the file
  // was opened on.
  struct OpenState {
    OpenState(std::atomic<int>& live, std::shared_ptr<Item> opened) : live_count(live), item(std::move(opened)) {
      ++live_count;
    }
    ~OpenState() { --live_count; }
    std::atomic<int>& live_count;
    std::atomic<int> opens{1};
    const std::shared_ptr<Item> item;  // guarded by the provider's mutex
    bool detached = false;             // guarded by the provider's mutex
  };

 private:
  // The item a request reaches: the detached one of the context, else the one at path
  // (nullptr when none). Called with mutex_ held.
  std::shared_ptr<Item> item_for(const std::string& path, const fskit::Context& file) const;
  static std::string parent_of(const std::string& path);
  void record(const std::string& what, const std::string& path);

  // Guards items_ and events_. Never held while a hook runs.
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Item>> items_;
  std::vector<std::string> events_;
};

}  // namespace fskit_test
