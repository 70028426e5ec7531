/*
 * Wraps by-name invocation on host objects. Get and Call share one Invoke that rejects a null
 * object with E_POINTER and turns any failed HRESULT into an EOleError naming the member.
 * GetObject, GetString and GetInt build on Get and coerce the returned variant, raising
 * DISP_E_TYPEMISMATCH when it cannot be coerced.
 */
#include "office/ole_automation.h"

#include <charconv>
#include <cstdio>

namespace ole {
namespace {

Variant Invoke(const Object& Obj, std::string_view Name, hostmodel::InvokeKind Kind, std::vector<Variant>& Args) {
  if (!Obj) throw EOleError(std::string(Name), hostmodel::E_POINTER);
  Variant result;
  const hostmodel::HRESULT hr = Obj->Invoke(Name, Kind, Args, &result);
  if (hostmodel::Failed(hr)) throw EOleError(std::string(Name), hr);
  return result;
}

std::string HexCode(hostmodel::HRESULT Code) {
  char text[16];
  // Prints the code as eight zero-padded upper-case hex digits of its unsigned value; for example,
  // a code of -1 prints FFFFFFFF.
  std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(Code));
  return text;
}

}  // namespace

EOleError::EOleError(const std::string& Member, hostmodel::HRESULT Code)
    : std::runtime_error("\"" + Member + "\" failed with 0x" + HexCode(Code)), FCode(Code) {}

Variant Get(const Object& Obj, std::string_view Name, std::vector<Variant> Args) {
  return Invoke(Obj, Name, hostmodel::InvokeKind::PropertyGet, Args);
}

Variant Call(const Object& Obj, std::string_view Name, std::vector<Variant> Args) {
  return Invoke(Obj, Name, hostmodel::InvokeKind::Method, Args);
}

Object GetObject(const Object& Obj, std::string_view Name, std::vector<Variant> Args) {
  Object o = Get(Obj, Name, std::move(Args)).AsObject();
  if (!o) throw EOleError(std::string(Name), hostmodel::DISP_E_TYPEMISMATCH);
  return o;
}

std::string GetString(const Object& Obj, std::string_view Name) {
  const Variant v = Get(Obj, Name);
  // An integer comes back as decimal text and an empty variant as an empty string; any other kind,
  // booleans included, is a type mismatch.
  if (v.IsString()) return v.AsString();
  if (v.IsInt()) return std::to_string(v.AsInt());
  if (v.IsEmpty()) return {};
  throw EOleError(std::string(Name), hostmodel::DISP_E_TYPEMISMATCH);
}

std::int64_t GetInt(const Object& Obj, std::string_view Name) {
  const Variant v = Get(Obj, Name);
  // Booleans count through AsInt. Text must be parsed whole by from_chars: "42" gives 42, "-7"
  // gives -7, but "42 " and "+4" are type mismatches.
  if (v.IsInt() || v.IsBool()) return v.AsInt();
  if (v.IsString()) {
    const std::string s = v.AsString();
    std::int64_t n = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (ec == std::errc() && end == s.data() + s.size()) return n;
  }
  throw EOleError(std::string(Name), hostmodel::DISP_E_TYPEMISMATCH);
}

}  // namespace ole
