/*
 * Maps the identities of Outlook's inspector collection and of one inspector onto the base event
 * server, and dispatches their events to the std::function handlers. The collection forwards only
 * new-inspector events whose first argument answers the inspector interface. The inspector
 * switches on activate, deactivate and close. Connect and Disconnect just defer to the base.
 */
#include "office/outlook_events.h"

#include "office/office_object_model.h"

namespace velmo_office {

using namespace office_model;

void TOutlookServer::Connect() { TOleServer::Connect(); }
void TOutlookServer::Disconnect() { TOleServer::Disconnect(); }

void TOutlookInspectors::InitServerData() {
  FServerData = {std::string(CLASS_Inspectors), std::string(IID__Inspectors), std::string(DIID_InspectorsEvents)};
}

void TOutlookInspectors::InvokeEvent(std::int32_t DispId, std::vector<Variant>& Params) {
  if (DispId != DISPID_NewInspector || Params.empty()) return;
  Object inspector = Params[0].AsObject();
  if (!inspector || !inspector->Supports(IID__Inspector)) return;
  if (FOnNewInspector) FOnNewInspector(*this, inspector);
}

void TOutlookInspector::InitServerData() {
  FServerData = {std::string(CLASS_Inspector), std::string(IID__Inspector), std::string(DIID_InspectorEvents)};
}

void TOutlookInspector::InvokeEvent(std::int32_t DispId, std::vector<Variant>&) {
  // DISPID_InspectorActivate has the same value as DISPID_NewInspector; each class only ever
  // receives the ids of the one events interface it connects.
  switch (DispId) {
    case DISPID_InspectorActivate:
      if (FOnActivate) FOnActivate(*this);
      break;
    case DISPID_InspectorDeactivate:
      if (FOnDeactivate) FOnDeactivate(*this);
      break;
    case DISPID_InspectorClose:
      if (FOnClose) FOnClose(*this);
      break;
    default: break;
  }
}

}  // namespace velmo_office
