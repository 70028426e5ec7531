/*
 * Names the exception type currently being thrown for TAnonymousThread, demangled through the C++
 * ABI calls, falling back to the raw name.
 */
#include "client/ui/anon_thread.h"

#include <cstdlib>
#include <memory>

namespace anon_thread_detail {

std::string CurrentExceptionTypeName() {
  const std::type_info* type = abi::__cxa_current_exception_type();
  if (!type) return "unknown";
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> name(
      abi::__cxa_demangle(type->name(), nullptr, nullptr, &status), &std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(type->name());
}

}  // namespace anon_thread_detail
