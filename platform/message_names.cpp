// Registered message names: one number per name in this process, from 0xC000 upwards.
#include "message_internals.h"

#include "text_case.h"

namespace platform::messages {
namespace internal {

Names& names() {
  static auto* n = new Names;  // never freed: the listening thread may use it during exit
  return *n;
}

}  // namespace internal

using namespace internal;

unsigned register_message(std::string_view name) {
  if (name.empty() || name.size() > wire::max_name || name.find('\0') != std::string_view::npos) return 0;
  auto key = fold_case(name);
  auto& n = names();
  std::lock_guard lock(n.mutex);
  if (auto it = n.by_key.find(key); it != n.by_key.end()) return it->second;
  if (n.names.size() > last_message - first_message) return 0;
  unsigned id = first_message + static_cast<unsigned>(n.names.size());
  n.names.emplace_back(name);
  n.by_key.emplace(std::move(key), id);
  return id;
}

std::string message_name(unsigned message) {
  auto& n = names();
  std::lock_guard lock(n.mutex);
  if (message < first_message || message - first_message >= n.names.size()) return {};
  return n.names[message - first_message];
}

}  // namespace platform::messages
