// The drive program's own windows that the settings window opens: the search window and
// the drive editor. main() installs them once.
#pragma once

void InstallDriveWindows();
