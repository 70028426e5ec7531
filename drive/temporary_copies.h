// Temporary copies of the files an editor keeps open (kTempCopyPrograms): the drive hands
// such a file to the upload program as a copy in the private temporary folder, which the
// upload program deletes once uploaded.
#pragma once

#include <ctime>
#include <string>

// A copy of File for an editor that keeps it open: in the private temporary folder
// (TempFolder, mode 0700, ours) as the name without its extension + "_" + Now as local
// "yymmddhhnnss" + the extension, made with O_EXCL|O_NOFOLLOW and renamed into place (a
// copy of the same second is replaced). Empty when the copy could not be made.
std::string MakeTemporaryCopy(const std::string& File, std::time_t Now);

// The name of a temporary copy: Budget.xlsx at 2024-01-31 09:30:15 gives
// Budget_240131093015.xlsx.
std::string TemporaryCopyName(const std::string& FileName, std::time_t Now);
