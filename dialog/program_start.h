// The start of Velmo.Dialog before either mode runs: the install folder named by the App
// Paths entry, the program's icon and title, and the log line that records what the
// command line asked for. main.cpp runs these in order; tests call them one by one.
#pragma once

#include "dialog/dialog_command_line.h"

#include <string>

// The folder of the installed program (from the App Paths entry's default value), with a
// trailing "/"; empty when the value is missing.
std::string DialogInstallFolder();

// Sets the application's icon from "Velmo.Default.ico" of the install folder (relative to
// the current folder when there is none) and the title "Velmo Actions".
void PrepareDialogApplication();

// One line for the log that says what the command line asked for.
std::string DescribeCommandLine(const TDialogCommandLine& CommandLine);
