// The record files of the edit handler (saves not yet on the server, files being watched):
// one record a line, its fields separated by tabs, with "%", tab, CR and LF written as
// %25, %09, %0D and %0A. A file is replaced as a whole: written beside it, flushed and
// renamed over it, so that a crash leaves the old or the new one, never half of either.
#pragma once

#include <string>
#include <vector>

using TRecordFields = std::vector<std::string>;

// The records of FileName; empty when it is missing or unreadable.
std::vector<TRecordFields> ReadRecordFile(const std::string& FileName);
// Replaces FileName with Records (no records: the file goes); false when it could not be
// written.
bool WriteRecordFile(const std::string& FileName, const std::vector<TRecordFields>& Records);
