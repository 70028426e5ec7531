// Event servers over Outlook's inspectors: the inspector collection with its
// new-inspector event, and one inspector with its activate, deactivate and close events.
// They never create Outlook objects; they attach to an interface the add-in holds.
#pragma once

#include "office/office_event_server.h"

#include <functional>

namespace velmo_office {

using ole::Object;
using ole::Variant;

class TOutlookServer : public ole::TOleServer {
 public:
  // A server attached to Intf (its events connected).
  template <typename T>
  static std::shared_ptr<T> Create(Object Intf) {
    return ole::CreateServer<T>(std::move(Intf));
  }
  void Connect() override;
  void Disconnect() override;
};

class TOutlookInspectors : public TOutlookServer {
 public:
  using TNewInspectorEvent = std::function<void(TOutlookInspectors& Sender, const Object& Inspector)>;
  TNewInspectorEvent FOnNewInspector;

 protected:
  void InitServerData() override;
  void InvokeEvent(std::int32_t DispId, std::vector<Variant>& Params) override;
};

class TOutlookInspector : public TOutlookServer {
 public:
  using TInspectorEvent = std::function<void(TOutlookInspector& Sender)>;
  TInspectorEvent FOnActivate;
  TInspectorEvent FOnClose;
  TInspectorEvent FOnDeactivate;

 protected:
  void InitServerData() override;
  void InvokeEvent(std::int32_t DispId, std::vector<Variant>& Params) override;
};

}  // namespace velmo_office
