/*
 * Parses the control panel's parameters and, on a second start, hands the requested page to the
 * instance already running.
 */
#include "controlpanel/program_start.h"

#include "client/ascii_text.h"
#include "client/qxutils_extras.h"
#include "platform/messages.h"

TControlPanelCommandLine ParseControlPanelCommandLine(const std::vector<std::string>& Params) {
  TControlPanelCommandLine c;
  c.Params = Params;
  for (const std::string& p : Params)
    if (p.size() > 1 && (p[0] == '/' || p[0] == '-') && ascii::lower(p.substr(1)) == "tray") c.Tray = true;
  if (!Params.empty() && Params[0].rfind("/tab", 0) == 0) {
    c.HasTab = true;
    const std::string& p = Params[0];
    // For example, "/tab3" gives page 3, while "/tab" or "/tabx" gives 0, because only a digit
    // right after "/tab" counts.
    c.TabPage = (p.size() > 4 && p[4] >= '0' && p[4] <= '9') ? p[4] - '0' : 0;
  }
  return c;
}

void ForwardToRunningInstance(const TControlPanelCommandLine& CommandLine) {
  // A tray start forwards nothing, so the running window is left as it is.
  if (CommandLine.Tray) return;
  platform::messages::broadcast(RegisterShowMessage(), 0, CommandLine.TabPage);
}
