// Identities in the hosts' object models that the add-ins rely on: interfaces queried,
// event interfaces connected and the dispatch ids of their events. Hosts that implement
// the host model answer these.
#pragma once

#include <cstdint>
#include <string_view>

namespace office_model {

// Outlook.
inline constexpr std::string_view CLASS_Inspectors = "{00063054-0000-0000-C000-000000000046}";
inline constexpr std::string_view IID__Inspectors = "{00063008-0000-0000-C000-000000000046}";
inline constexpr std::string_view DIID_InspectorsEvents = "{00063079-0000-0000-C000-000000000046}";
inline constexpr std::string_view CLASS_Inspector = "{00063058-0000-0000-C000-000000000046}";
inline constexpr std::string_view IID__Inspector = "{00063005-0000-0000-C000-000000000046}";
inline constexpr std::string_view DIID_InspectorEvents = "{0006307D-0000-0000-C000-000000000046}";
inline constexpr std::string_view CLASS_MailItem = "{00061033-0000-0000-C000-000000000046}";
inline constexpr std::string_view IID__MailItem = "{00063034-0000-0000-C000-000000000046}";
inline constexpr std::string_view DIID_ItemEvents_10 = "{0006302B-0000-0000-C000-000000000046}";
inline constexpr std::string_view IID_Attachment = "{00063007-0000-0000-C000-000000000046}";

inline constexpr std::int32_t DISPID_NewInspector = 0xF001;
inline constexpr std::int32_t DISPID_InspectorActivate = 0xF001;
inline constexpr std::int32_t DISPID_InspectorDeactivate = 0xF006;
inline constexpr std::int32_t DISPID_InspectorClose = 0xF008;
inline constexpr std::int32_t DISPID_BeforeAttachmentAdd = 0xFBB0;

inline constexpr std::int64_t olMail = 43;        // Class of a mail item
inline constexpr std::int64_t olMSGUnicode = 9;   // SaveAs format
inline constexpr std::int64_t olByValue = 1;      // Attachment.Type
// The attachment's content id, read through its PropertyAccessor.
inline constexpr std::string_view PR_ATTACH_CONTENT_ID =
    "http://schemas.microsoft.com/mapi/proptag/0x3712001F";

// Word, Excel and PowerPoint application objects and their application events.
inline constexpr std::string_view CLASS_WordApplication = "{000209FF-0000-0000-C000-000000000046}";
inline constexpr std::string_view IID_WordApplication = "{00020970-0000-0000-C000-000000000046}";
inline constexpr std::string_view DIID_WordApplicationEvents = "{00020A01-0000-0000-C000-000000000046}";
inline constexpr std::int32_t DISPID_WordDocumentOpen = 4;

inline constexpr std::string_view CLASS_ExcelApplication = "{00024500-0000-0000-C000-000000000046}";
inline constexpr std::string_view IID_ExcelApplication = "{000208D5-0000-0000-C000-000000000046}";
inline constexpr std::string_view DIID_ExcelAppEvents = "{00024413-0000-0000-C000-000000000046}";
inline constexpr std::int32_t DISPID_ExcelWorkbookOpen = 0x61F;

inline constexpr std::string_view CLASS_PowerPointApplication = "{91493441-5A91-11CF-8700-00AA0060263B}";
inline constexpr std::string_view IID_PowerPointApplication = "{91493442-5A91-11CF-8700-00AA0060263B}";
inline constexpr std::string_view DIID_PowerPointEApplication = "{914934C2-5A91-11CF-8700-00AA0060263B}";
inline constexpr std::int32_t DISPID_PowerPointPresentationOpen = 2006;

// The ribbon's namespace.
inline constexpr std::string_view CustomUINamespace = "http://schemas.microsoft.com/office/2006/01/customui";

}  // namespace office_model
