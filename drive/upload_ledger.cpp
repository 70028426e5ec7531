#include "drive/upload_ledger.h"

#include <algorithm>

namespace upload_ledger {

std::uint64_t SaveOf(const TEntry& Entry, const TReport& Report) {
  return Report.NamedSave != 0 ? Report.NamedSave : Entry.Taken;
}

void Saved(TEntry& Entry, std::uint64_t Save) { Entry.Newest = std::max(Entry.Newest, Save); }

void Taken(TEntry& Entry, std::uint64_t Save, const std::string& LocalName) {
  Entry.Taken = std::max(Entry.Taken, Save);
  // A report that came before the answer to the delivery ended it already.
  if (Entry.Ended < Entry.Taken) Entry.LocalNames.insert(LocalName);
  Entry.Newest = std::max(Entry.Newest, Save);
}

bool Outstanding(const TEntry& Entry) { return Entry.Taken > Entry.Ended; }

void HoldBegun(TEntry& Entry) { ++Entry.Holds; }

THoldStep Answered(TEntry& Entry, const std::vector<std::pair<std::string, TAnswer>>& Answers) {
  bool running = false, silent = false;
  for (const auto& [name, answer] : Answers) {
    if (answer == TAnswer::GivenBack) Entry.LocalNames.erase(name);
    if (answer == TAnswer::Running) running = true;
    if (answer == TAnswer::Silent) silent = true;
  }
  // Not given back: its upload may still store the file, and its report settles it as for
  // an upload that outlived the wait.
  if (silent) return THoldStep::Running;
  if (running) return THoldStep::Wait;
  Entry.LocalNames.clear();
  Entry.Ended = std::max(Entry.Ended, Entry.Taken);
  return THoldStep::Done;
}

TReportActions Reported(TEntry& Entry, const TReport& Report, bool ParkedWaiting) {
  TReportActions actions;
  const std::uint64_t save = SaveOf(Entry, Report);
  if (Report.Uploaded && !Report.ItemId.empty()) Entry.ReportedId = Report.ItemId;
  if (Report.More) return actions;
  actions.Settled = std::max(Entry.Uploaded, Report.Uploaded ? save : 0) >= Entry.Newest && !ParkedWaiting;
  // Only a report that names a save it follows can show that its upload is one of them.
  if (Entry.FollowDelete != 0 && Report.NamedSave != 0 && Report.NamedSave <= Entry.FollowDelete) {
    actions.DeleteStored = Report.Uploaded;
    if (Report.NamedSave == Entry.FollowDelete) Entry.FollowDelete = 0;
  }
  return actions;
}

void Settle(TEntry& Entry, const TReport& Report) {
  if (Report.More) return;
  const std::uint64_t save = SaveOf(Entry, Report);
  Entry.Ended = std::max(Entry.Ended, save);
  if (Report.Uploaded) Entry.Uploaded = std::max(Entry.Uploaded, save);
  if (Entry.Ended >= Entry.Taken) Entry.LocalNames.clear();
}

std::string HoldEnded(TEntry& Entry, TEnd End, bool Running, bool Stray) {
  if (Entry.Holds > 0) --Entry.Holds;
  if (End == TEnd::PutBack) return {};
  std::string deleteNow;
  if (Running && (End == TEnd::Deleted || Stray)) {
    if (Entry.Ended >= Entry.Taken)
      deleteNow = Entry.ReportedId;  // reported before the end: what it stored goes now
    else
      Entry.FollowDelete = Entry.Taken;  // else with its report
  }
  // Nothing more goes up from this copy's old place.
  Entry.Newest = Entry.Taken;
  return deleteNow;
}

bool Done(const TEntry& Entry) { return Entry.Ended >= Entry.Newest && Entry.Holds == 0 && Entry.FollowDelete == 0; }

}  // namespace upload_ledger
