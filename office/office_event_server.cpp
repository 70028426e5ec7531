/*
 * Keeps one event connection per server. ConnectTo drops any previous connection, stores the
 * interface and advises a new sink on the server's events interface, keeping the cookie for
 * Unadvise. The sink forwards each event to the server's InvokeEvent while FConnected holds, and
 * swallows any exception. Disconnect clears FConnected and makes the sink forget its server before
 * unadvising, so a sink the host still holds delivers nothing afterwards.
 */
#include "office/office_event_server.h"

namespace ole {

class TOleServer::TSink : public hostmodel::IEventSink, public std::enable_shared_from_this<TOleServer::TSink> {
 public:
  explicit TSink(std::weak_ptr<TOleServer> Server) : FServer(std::move(Server)) {}
  void Forget() { FServer.reset(); }

  hostmodel::HRESULT InvokeEvent(std::int32_t DispId, std::vector<Variant>& Params) override {
    // Both stay alive until the event has returned, whatever the handler frees.
    const auto self = shared_from_this();
    const auto server = FServer.lock();
    // Once the server is destroyed or disconnected, the event is dropped and the host still gets
    // S_OK.
    if (!server || !server->FConnected) return hostmodel::S_OK;
    try {
      server->InvokeEvent(DispId, Params);
    } catch (...) {
      // No error goes back into the host's event.
    }
    return hostmodel::S_OK;
  }

 private:
  std::weak_ptr<TOleServer> FServer;
};

TOleServer::~TOleServer() {
  try {
    Disconnect();
  } catch (...) {
  }
}

// InitServerData is virtual, so it runs here on first need rather than in the constructor, and
// only once.
const TServerData& TOleServer::ServerData() {
  if (!FServerDataSet) {
    InitServerData();
    FServerDataSet = true;
  }
  return FServerData;
}

void TOleServer::ConnectTo(Object Intf) {
  Disconnect();
  FIntf = std::move(Intf);
  Connect();
}

void TOleServer::Connect() {
  if (!FIntf || FConnected) return;
  auto sink = std::make_shared<TSink>(weak_from_this());
  std::uint32_t cookie = 0;
  const hostmodel::HRESULT hr = FIntf->Advise(ServerData().EventIID, sink, &cookie);
  // After a failed Advise nothing is stored and the server stays disconnected, but the interface
  // stays held.
  if (hostmodel::Failed(hr)) throw EOleError("Advise", hr);
  FSink = std::move(sink);
  FCookie = cookie;
  FConnected = true;
}

void TOleServer::Disconnect() {
  if (FConnected) {
    FConnected = false;
    if (auto sink = std::static_pointer_cast<TSink>(FSink)) sink->Forget();
    FSink.reset();
    if (FIntf) FIntf->Unadvise(ServerData().EventIID, FCookie);
    FCookie = 0;
  }
  FIntf.reset();
}

}  // namespace ole
