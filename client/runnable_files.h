// Whether a file would run code when the desktop opens it. Programs that hand downloaded
// files to the desktop's opener keep such files and tell the user instead.
#pragma once

#include <string>

// Whether opening Path through its type would run it: a file with an execute bit, a
// program, library, script or desktop entry judged by its name or its content; a link or
// special file counts as runnable (it is never handed on). False when Path is missing.
bool IsRunnableFile(const std::string& Path);
