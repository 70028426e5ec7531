// The icon of Velmo.Edit: its windows' and its tray's.
#pragma once

#include <QIcon>
#include <QString>

// "Velmo.Default.ico" in ProgramFolder when it holds a usable image, else one drawn here
// (a page with a pencil), so that the tray always has an icon to show.
QIcon EditApplicationIcon(const QString& ProgramFolder);
