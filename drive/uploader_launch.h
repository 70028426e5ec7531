// Starting, finding and closing the upload program Velmo.Drive.Uploader, which lies beside
// the drive program.
#pragma once

#include "client/drive_messages.h"  // FindUploaderWindow
#include "platform/messages.h"

#include <string>

// The upload program's path: the drive program's folder + "/Velmo.Drive.Uploader".
std::string UploaderPath();

// Starts the upload program shown (no parameters) or hidden ("/tray") and waits until its
// window answers (at most 10 s). False when it could not be started.
bool StartUploader(bool Visible);

// Asks the upload program to close once its queue is done (its ".Close" message, not
// forced).
void CloseUploader();
// CloseUploader was called and no StartUploader since.
bool UploaderCloseRequested();
