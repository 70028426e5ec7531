// The event-server base of the add-ins: attaches to a host object's interface, connects
// a sink to one of its event interfaces and hands each event to InvokeEvent.
//
// Servers are owned by shared_ptr. The sink holds its server weakly and keeps it (and
// itself) alive for the length of each event, so a handler may drop the last owner of
// the server that raised the event: the server then goes when the event has returned,
// never while its own delivery still runs.
#pragma once

#include "office/ole_automation.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ole {

struct TServerData {
  std::string ClassID;   // the class the server stands for
  std::string IntfIID;   // the interface it holds
  std::string EventIID;  // the events interface it connects
};

class TOleServer : public std::enable_shared_from_this<TOleServer> {
 public:
  TOleServer() = default;
  TOleServer(const TOleServer&) = delete;
  TOleServer& operator=(const TOleServer&) = delete;
  virtual ~TOleServer();  // disconnects

  // Disconnects, keeps Intf and connects its events (nothing more when Intf is empty).
  virtual void ConnectTo(Object Intf);
  // Connects the events of the held interface when not connected yet.
  virtual void Connect();
  // Disconnects the events and releases the interface, when one is held.
  virtual void Disconnect();

  const Object& DefaultInterface() const { return FIntf; }
  const TServerData& ServerData();
  bool Connected() const { return FConnected; }

 protected:
  virtual void InitServerData() = 0;
  // One event of the connected interface; what it raises must not throw.
  virtual void InvokeEvent(std::int32_t DispId, std::vector<Variant>& Params) = 0;

  TServerData FServerData;
  Object FIntf;

 private:
  class TSink;
  friend class TSink;
  bool FServerDataSet = false;
  bool FConnected = false;
  std::uint32_t FCookie = 0;
  std::shared_ptr<hostmodel::IEventSink> FSink;
};

// Creates a server of type T and attaches it to Intf.
template <typename T, typename... A>
std::shared_ptr<T> CreateServer(Object Intf, A&&... Args) {
  auto server = std::make_shared<T>(std::forward<A>(Args)...);
  server->ConnectTo(std::move(Intf));
  return server;
}

}  // namespace ole
