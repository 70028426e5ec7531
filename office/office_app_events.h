// Application event servers of Word, Excel and PowerPoint: connected to the host's
// application object; each raises its document-open event (Word DocumentOpen, Excel
// WorkbookOpen, PowerPoint PresentationOpen) with the opened document.
#pragma once

#include "office/office_event_server.h"

#include <functional>

namespace ole {

enum class TOfficeHost { Word, Excel, PowerPoint };

class TApplicationEvents : public TOleServer {
 public:
  using TDocumentEvent = std::function<void(TApplicationEvents& Sender, const Object& Document)>;

  explicit TApplicationEvents(TOfficeHost Host) : FHost(Host) {}
  TOfficeHost Host() const { return FHost; }
  // Attaches to the host's application object queried for the host's own application
  // interface; EOleError when it does not answer that interface.
  void ConnectToApplication(const Object& Application);

  TDocumentEvent FOnDocumentOpen;

 protected:
  void InitServerData() override;
  void InvokeEvent(std::int32_t DispId, std::vector<Variant>& Params) override;

 private:
  TOfficeHost FHost;
};

}  // namespace ole
