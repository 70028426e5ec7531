/*
 * Binds each host kind to its application class, application interface and application-events
 * interface, and turns that host's document-open event into a call of FOnDocumentOpen with the
 * opened document. ConnectToApplication checks that the object answers the host's interface before
 * the base server connects its events. The base calls InitServerData lazily through ServerData.
 */
#include "office/office_app_events.h"

#include "office/office_object_model.h"

namespace ole {

using namespace office_model;

void TApplicationEvents::InitServerData() {
  switch (FHost) {
    case TOfficeHost::Word:
      FServerData = {std::string(CLASS_WordApplication), std::string(IID_WordApplication),
                     std::string(DIID_WordApplicationEvents)};
      break;
    case TOfficeHost::Excel:
      FServerData = {std::string(CLASS_ExcelApplication), std::string(IID_ExcelApplication),
                     std::string(DIID_ExcelAppEvents)};
      break;
    case TOfficeHost::PowerPoint:
      FServerData = {std::string(CLASS_PowerPointApplication), std::string(IID_PowerPointApplication),
                     std::string(DIID_PowerPointEApplication)};
      break;
  }
}

void TApplicationEvents::ConnectToApplication(const Object& Application) {
  // A null object and one lacking the interface both raise E_NOINTERFACE before ConnectTo runs, so
  // any earlier connection is left untouched.
  if (!Application || !Application->Supports(ServerData().IntfIID))
    throw EOleError("QueryInterface", hostmodel::E_NOINTERFACE);
  ConnectTo(Application);
}

void TApplicationEvents::InvokeEvent(std::int32_t DispId, std::vector<Variant>& Params) {
  std::int32_t open = 0;
  switch (FHost) {
    case TOfficeHost::Word: open = DISPID_WordDocumentOpen; break;
    case TOfficeHost::Excel: open = DISPID_ExcelWorkbookOpen; break;
    case TOfficeHost::PowerPoint: open = DISPID_PowerPointPresentationOpen; break;
  }
  // Other dispatch ids, events without arguments and an unset handler are all ignored; the first
  // argument is taken as the document.
  if (DispId == open && !Params.empty() && FOnDocumentOpen) FOnDocumentOpen(*this, Params[0].AsObject());
}

}  // namespace ole
