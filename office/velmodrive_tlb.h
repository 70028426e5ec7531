// Declarations of the drive add-in's type library "VelmoDrive".
#pragma once

#include <cstdint>
#include <string_view>

namespace VelmoDrive_TLB {

// Unlike the Velmo library, the version here exists only as text, with no separate major and minor
// numbers.
inline constexpr std::string_view LIBID_VelmoDrive = "{5356532A-B2D6-45EA-B686-8E34B1CE3D3D}";
inline constexpr std::string_view LibName = "VelmoDrive";
inline constexpr std::string_view LibVersion = "1.0";
inline constexpr int LibLocale = 1033;

// IOffice64 has a single dispatch member, OnMsoToggleCommand, at 201. That is the same number as
// Velmo's DISPID_OnAction, which is harmless because the two belong to different interfaces.
inline constexpr std::string_view IID_IOffice64 = "{8BE51AA5-73E4-4DF8-A212-32C8BFC2DD4F}";
inline constexpr std::string_view IOffice64Name = "IOffice64";
inline constexpr std::int32_t DISPID_OnMsoToggleCommand = 201;

inline constexpr std::string_view CLASS_Office64 = "{05778F4E-E40E-4014-97D6-B925CA488126}";
inline constexpr std::string_view Office64Name = "Office64";
inline constexpr std::string_view ProgID = "VelmoDrive.Office64";

}  // namespace VelmoDrive_TLB
