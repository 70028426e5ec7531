// Late binding on host objects: reading properties and calling methods by name, with a
// failure raised as EOleError inside the add-in (it never leaves the add-in's calls).
#pragma once

#include "office/host_model.h"

#include <stdexcept>
#include <string>
#include <vector>

namespace ole {

using hostmodel::IDispatch;
using hostmodel::Variant;
using Object = std::shared_ptr<IDispatch>;

class EOleError : public std::runtime_error {
 public:
  EOleError(const std::string& Member, hostmodel::HRESULT Code);
  hostmodel::HRESULT Code() const { return FCode; }

 private:
  hostmodel::HRESULT FCode;
};

// Property Name of Obj (with Args as the property's index arguments).
Variant Get(const Object& Obj, std::string_view Name, std::vector<Variant> Args = {});
// Method Name of Obj.
Variant Call(const Object& Obj, std::string_view Name, std::vector<Variant> Args = {});
// The object a property holds; EOleError when it holds none.
Object GetObject(const Object& Obj, std::string_view Name, std::vector<Variant> Args = {});
// A property as text and as a whole number (a text of digits counts as that number).
std::string GetString(const Object& Obj, std::string_view Name);
std::int64_t GetInt(const Object& Obj, std::string_view Name);

}  // namespace ole
