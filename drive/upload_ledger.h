// The drive's ledger of the saves of one cached copy: which save is the newest, which one
// the upload program took, which ones it reported, and where the copy's uploads are now.
// A pure state machine: events in, the entry's new state and the actions out; it calls
// nothing and locks nothing. TUploadHandoff (drive_upload_handoff.h) keeps one entry per
// copy under its lock, carries out the actions (a delete of what an upload stored, the
// clearing of the copy's "changed" mark) and sends the messages.
//
// Where each fact of a save lives:
//   - the save number: given by the drive for each request (TUploadRequest::Save), kept by
//     the upload program with its queue and its saved queue, named again in the report;
//   - newest, taken, ended, uploaded: here, per copy, in the drive;
//   - the content: the cached copy (or a temporary copy) on disk; its "changed" mark says
//     that a save of it may not be on the server;
//   - the report until the drive took it: the upload program's outbox (report_outbox.h);
//   - the place of the item: the drive's tree; a rename or delete holds the entry (Holds)
//     and its end says where the copy's saves go.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace upload_ledger {

// Save numbers; 0 is none.
struct TEntry {
  std::uint64_t Newest = 0;    // the newest save queued
  std::uint64_t Taken = 0;     // the newest save the upload program took
  std::uint64_t Ended = 0;     // the newest save whose requests ended (reported or given back)
  std::uint64_t Uploaded = 0;  // the newest save reported uploaded
  std::set<std::string> LocalNames;  // local paths of requests taken and not ended
  int Holds = 0;                     // renames, moves and deletes holding the requests
  // Deleted (or moved away without an id) while an upload of this save or an older one
  // could still store the file: what such an upload reports stored goes too. The report of
  // a later save is another file's.
  std::uint64_t FollowDelete = 0;
  std::string ReportedId;  // the item the last reported upload stored

  bool operator==(const TEntry&) const = default;
};

// A request for the copy is queued under Save.
void Saved(TEntry& Entry, std::uint64_t Save);
// The upload program took the request for LocalName that carried Save.
void Taken(TEntry& Entry, std::uint64_t Save, const std::string& LocalName);
// Requests the upload program took and has not ended.
bool Outstanding(const TEntry& Entry);

// A rename, move or delete begins (Hold) and asks the upload program to give back each of
// LocalNames; its answers:
enum class TAnswer {
  GivenBack,  // nothing of the path is queued any more
  Running,    // its completion went out: its report follows
  Silent,     // no answer: it may still store the file
};
enum class THoldStep {
  Done,     // everything was given back: nothing of the copy runs
  Wait,     // an upload whose completion went out runs: wait for its report (bounded)
  Running,  // an upload may still store the file; nobody waits for it
};
void HoldBegun(TEntry& Entry);
THoldStep Answered(TEntry& Entry, const std::vector<std::pair<std::string, TAnswer>>& Answers);

// The report of an upload of the copy. NamedSave is the save the report names (0 when it
// names none: a request of a former version of the saved queue); it counts as the newest
// save taken then.
struct TReport {
  std::uint64_t NamedSave = 0;
  bool Uploaded = true;
  bool More = false;          // newer content follows to the same item: nothing ends
  std::string ItemId;         // the item the upload stored ("" none)
};
struct TReportActions {
  // The report covers the copy's newest save (and nothing waits behind it): its "changed"
  // mark may go, unless a newer change waits or an open file wrote to it.
  bool Settled = false;
  // The item the upload stored must be deleted: the user deleted the file after the save
  // this upload carried.
  bool DeleteStored = false;
};
// The report arrives (duplicates are harmless: the second one changes nothing and
// deletes nothing again). ParkedWaiting: requests of the copy wait behind a hold.
TReportActions Reported(TEntry& Entry, const TReport& Report, bool ParkedWaiting);
// Then, once the drive's tree took the report's values, its requests count as ended.
void Settle(TEntry& Entry, const TReport& Report);

// How the rename, move or delete ended.
enum class TEnd {
  PutBack,  // it failed: the held requests go as they were
  Moved,    // the caller queues the copy anew at its new place
  Deleted,  // nothing more goes from this copy
};
// Running: an upload outlived the hold (THoldStep::Running or a wait that ran out). Stray:
// moved while that upload ran and the item had no id (the upload stores a new item at the
// old place). Returns the item to delete now ("" none): what a Running upload of a
// deleted or Stray copy stored when its report came before this end; otherwise its report
// deletes it (FollowDelete).
std::string HoldEnded(TEntry& Entry, TEnd End, bool Running, bool Stray);

// Nothing of the entry is left (it may be forgotten), given that no request of it waits.
bool Done(const TEntry& Entry);

// The save of a report: the named one, or the newest taken when it names none.
std::uint64_t SaveOf(const TEntry& Entry, const TReport& Report);

}  // namespace upload_ledger
