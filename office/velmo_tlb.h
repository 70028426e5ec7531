// Declarations of the actions add-in's type library "Velmo".
#pragma once

#include <cstdint>
#include <string_view>

namespace Velmo_TLB {

// LibVersion repeats VelmoMajorVersion and VelmoMinorVersion as text (8 and 6 give "8.6"). Nothing
// ties the three together, so changing one version number means changing the string by hand.
inline constexpr std::string_view LIBID_Velmo = "{B0546BED-58DD-4817-935E-4B7E15B56F50}";
inline constexpr std::string_view LibName = "Velmo";
inline constexpr int VelmoMajorVersion = 8;
inline constexpr int VelmoMinorVersion = 6;
inline constexpr std::string_view LibVersion = "8.6";
inline constexpr int LibLocale = 1033;

// The two DISPIDs are the member numbers the dispatch interface answers to, 201 for OnAction and
// 202 for OnLoadImage. IOfficeName and IOfficeHelp are the texts kept with the interface id.
inline constexpr std::string_view IID_IOffice = "{BC126A6B-CC2F-468A-9460-7E7C93ED5CB7}";
inline constexpr std::string_view IOfficeName = "IOffice";
inline constexpr std::string_view IOfficeHelp = "Dispatch interface for Velmo Office Addin";
inline constexpr std::int32_t DISPID_OnAction = 201;
inline constexpr std::int32_t DISPID_OnLoadImage = 202;

// The class id and ProgID name the creatable class that implements IOffice.
inline constexpr std::string_view CLASS_Office = "{FBF1D1E5-B14A-45AE-A681-747D08844711}";
inline constexpr std::string_view OfficeHelp = "Velmo Office Addin";
inline constexpr std::string_view ProgID = "Velmo.Office";

}  // namespace Velmo_TLB
