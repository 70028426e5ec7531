/*
 * Forwards FileSystem's calls onto Impl, which holds the session, the kernel's node table, the
 * denied-process list and the notifier queue. Change notices and removals first mark a change,
 * then go to the notifier under notifier_mutex. A removal is queued as a task that runs
 * detach_removed later.
 */
#include "fskit_impl.h"

namespace platform::fskit {

// The file-system kit's public calls other than mount and unmount (fskit_impl.h lists
// the kit's other files).

FileSystem::FileSystem(Provider& provider) : impl_(std::make_unique<Impl>(provider)) {}

FileSystem::~FileSystem() {
  try {
    // A destructor must not throw, so unmount errors are dropped.
    unmount();
  } catch (...) {
  }
}

bool FileSystem::is_mounted() const {
  auto& s = *impl_;
  std::lock_guard loop_lock(s.loop_mutex);
  // After an outside unmount the loop ends while the session object remains, so both conditions
  // are checked.
  return s.session != nullptr && !s.loop_ended;
}

std::string FileSystem::mount_folder() const { return impl_->options.mount_folder; }

size_t FileSystem::node_count() const { return impl_->nodes.size(); }

void FileSystem::add_denied_process(const std::string& executable_name) {
  impl_->denied.add(executable_name);
}

void FileSystem::notify_directory_change(const std::string& path, ChangeAction action) {
  impl_->note_change();
  std::lock_guard lock(impl_->notifier_mutex);
  if (impl_->notifier) impl_->notifier->post(path, action);
}

void FileSystem::item_removed(const std::string& path, const Context& context, const FileInfo& info) {
  impl_->note_change();
  std::lock_guard lock(impl_->notifier_mutex);
  if (impl_->notifier)
    impl_->notifier->post_task([impl = impl_.get(), path, context, info] { impl->detach_removed(path, context, info); });
}

bool FileSystem::kernel_may_hold_content(const std::string& path) const {
  auto node = impl_->nodes.find_path(path);
  if (!node) return false;  // the kernel has no item by that name, and no notice would reach one
  const NodeState* state = node->state_if_made();
  // A node whose state was never made has had no content given, so the answer is false.
  return state && state->content_given.load();
}

bool FileSystem::flush_notifications() {
  // A handler waiting here could block the delivery it is waiting for.
  if (Impl::inside_handler) return false;
  std::shared_ptr<Notifier> notifier;
  {
    std::lock_guard lock(impl_->notifier_mutex);
    // The pointer is copied so the wait below runs without notifier_mutex, leaving posting threads
    // free.
    notifier = impl_->notifier;
  }
  return notifier && notifier->wait_idle();
}

void FileSystem::reset_timeout(int) {}

void FileSystem::release_unused_files() {}

std::string FileSystem::originator_process_name() const {
  if (!current_request) return {};
  if (current_request->recorded_name) return *current_request->recorded_name;
  // A recorded name comes before the pid lookup; a pid of 0 or less gives an empty name.
  return current_request->pid > 0 ? executable_file_name(current_request->pid) : std::string();
}

pid_t FileSystem::originator_process_id() const { return current_request ? current_request->pid : 0; }

}  // namespace platform::fskit
