// The start of the control panel before its window exists: the command line and the
// hand-over of a second start to the running program. main.cpp runs these steps in
// order; tests call them one by one.
#pragma once

#include <string>
#include <vector>

// The single-instance name of the control panel.
inline constexpr const char* kControlPanelInstanceName = "Velmo.ControlPanel";

struct TControlPanelCommandLine {
  std::vector<std::string> Params;  // as given, without the program
  bool Tray = false;                // "tray" led by "/" or "-", any case, anywhere
  bool HasTab = false;              // the first parameter begins with "/tab" (exact case)
  int TabPage = 0;                  // its fifth character as a digit; 0 when no digit
};

// Reads the parameters; anything else on the line is ignored.
TControlPanelCommandLine ParseControlPanelCommandLine(const std::vector<std::string>& Params);

// A second start: unless "tray" was given, broadcasts the program's ".Show" message with
// wParam 0 and lParam the page (0 without "/tab").
void ForwardToRunningInstance(const TControlPanelCommandLine& CommandLine);
