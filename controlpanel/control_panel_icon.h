// The control panel's own icon, for its tray and window where the installation brings
// none ("Velmo.Default.ico").
#pragma once

#include <QIcon>

// Drawn here: a gear on the suite's blue, in the sizes a tray asks for.
QIcon ControlPanelIcon();
