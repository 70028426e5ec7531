// The ledger of saves as a table: each row a run of events on one copy (saves, the upload
// program taking them, reports, renames and deletes with the upload program's answers,
// restarts, lost and repeated messages) and what the drive must do along the way.
#include "drive/upload_ledger.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace upload_ledger;

// Events, one per string:
//   save N | take N                     a request under save N is queued | taken
//   report N|- [failed] [id=I]          a report naming save N (or none), and its settling
//   more N id=I                         a report that more follows to item I
//   withdraw given|running|silent      a rename or delete begins; the upload program's answer
//   end putback|moved|deleted [running] [stray]
//   restart drive                       the drive forgets its ledger
// Actions logged: "settled" (the report covers the newest save: the copy's mark may go,
// unless what it stored goes too), "delete I" (what the upload stored
// goes, at its report), "delete now I" (at the end of the hold), and the hold's step
// "done", "wait" or "running".
std::vector<std::string> RunEvents(TEntry& Entry, const std::vector<std::string>& Events) {
  std::vector<std::string> actions;
  for (const auto& event : Events) {
    std::istringstream in(event);
    std::string verb, arg;
    in >> verb >> arg;
    std::vector<std::string> rest;
    for (std::string word; in >> word;) rest.push_back(word);
    auto has = [&](const std::string& Word) { return std::find(rest.begin(), rest.end(), Word) != rest.end(); };
    auto id = [&] {
      for (const auto& word : rest)
        if (word.rfind("id=", 0) == 0) return word.substr(3);
      return std::string();
    };
    if (verb == "save") {
      Saved(Entry, std::stoull(arg));
    } else if (verb == "take") {
      Taken(Entry, std::stoull(arg), "/cache/a.txt");
    } else if (verb == "report" || verb == "more") {
      TReport report{arg == "-" ? 0 : std::stoull(arg), !has("failed"), verb == "more", id()};
      const auto done = Reported(Entry, report, false);
      if (done.Settled) actions.push_back("settled");
      if (done.DeleteStored) actions.push_back("delete " + report.ItemId);
      Settle(Entry, report);
    } else if (verb == "withdraw") {
      HoldBegun(Entry);
      const TAnswer answer = arg == "given" ? TAnswer::GivenBack : arg == "running" ? TAnswer::Running : TAnswer::Silent;
      const THoldStep step = Answered(Entry, {{"/cache/a.txt", answer}});
      actions.push_back(step == THoldStep::Done ? "done" : step == THoldStep::Wait ? "wait" : "running");
    } else if (verb == "end") {
      const TEnd end = arg == "putback" ? TEnd::PutBack : arg == "moved" ? TEnd::Moved : TEnd::Deleted;
      const std::string now = HoldEnded(Entry, end, has("running"), has("stray"));
      if (!now.empty()) actions.push_back("delete now " + now);
    } else if (verb == "restart") {
      Entry = TEntry{};
    } else {
      ADD_FAILURE() << "unknown event " << event;
    }
  }
  return actions;
}

struct TRow {
  const char* Name;
  std::vector<std::string> Events;
  std::vector<std::string> Actions;
  bool Done;         // nothing of the copy is left to wait for
  bool Outstanding;  // requests the upload program took have not ended
};

}  // namespace

TEST(UploadLedger, EventsAndWhatTheDriveDoes) {
  const TRow rows[] = {
      {"one save uploaded", {"save 1", "take 1", "report 1 id=77"}, {"settled"}, true, false},
      {"an older save's report leaves the mark",
       {"save 1", "take 1", "save 2", "take 2", "report 1 id=77"}, {}, false, true},
      {"the newest save's report settles it",
       {"save 1", "take 1", "save 2", "take 2", "report 1 id=77", "report 2 id=77"}, {"settled"}, true, false},
      {"a save not taken yet keeps it open", {"save 1", "take 1", "save 2", "report 1 id=77"}, {}, false, false},
      {"more follows: nothing ends", {"save 1", "take 1", "more 1 id=77"}, {}, false, true},
      {"more follows, then the last upload", {"save 1", "take 1", "more 1 id=77", "report 1 id=77"}, {"settled"}, true,
       false},
      {"refused or withdrawn by the user: ended, not uploaded", {"save 1", "take 1", "report 1 failed"}, {}, true,
       false},
      {"a repeated report changes nothing",
       {"save 1", "take 1", "report 1 id=77", "report 1 id=77"}, {"settled", "settled"}, true, false},
      {"renamed: the upload is given back", {"save 1", "take 1", "withdraw given", "end moved"}, {"done"}, true, false},
      {"deleted: the upload is given back, nothing goes",
       {"save 1", "take 1", "withdraw given", "end deleted"}, {"done"}, true, false},
      {"a failed rename puts it back", {"save 1", "withdraw given", "save 2", "end putback"}, {"done"}, false, false},
      {"deleted while its completion went out: its report deletes what it stored",
       {"save 1", "take 1", "withdraw running", "end deleted running", "report 1 id=77"},
       {"wait", "settled", "delete 77"}, true, false},
      {"deleted, the report came before the end: deleted at the end",
       {"save 1", "take 1", "withdraw running", "report 1 id=77", "end deleted running"},
       {"wait", "settled", "delete now 77"}, true, false},
      {"deleted, its report repeated: deleted once",
       {"save 1", "take 1", "withdraw running", "end deleted running", "report 1 id=77", "report 1 id=77"},
       {"wait", "settled", "delete 77", "settled"}, true, false},
      {"deleted, the upload program silent and killed, a new file at the same path",
       {"save 1", "take 1", "withdraw silent", "end deleted running", "save 2", "take 2", "report 2 id=78"},
       {"running", "settled"}, false, false},
      {"deleted, a report naming no save cannot show it is that upload's",
       {"save 1", "take 1", "withdraw running", "end deleted running", "report - id=77"}, {"wait", "settled"}, false,
       false},
      {"moved without an id while it ran: the item at the old place goes",
       {"save 1", "take 1", "withdraw running", "end moved running stray", "report 1 id=77"},
       {"wait", "settled", "delete 77"}, true, false},
      {"moved with its id while it ran: the item stays",
       {"save 1", "take 1", "withdraw running", "end moved running", "report 1 id=77"}, {"wait", "settled"}, true,
       false},
      {"the drive restarted: a report of a save it no longer knows settles the copy",
       {"save 1", "take 1", "restart drive", "report 1 id=77"}, {"settled"}, true, false},
      {"the upload program restarted: its saved queue's report names the save",
       {"save 1", "take 1", "save 2", "take 2", "report 2 id=77"}, {"settled"}, true, false},
      {"a lost report keeps the request outstanding", {"save 1", "take 1"}, {}, false, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Name);
    TEntry entry;
    EXPECT_EQ(RunEvents(entry, row.Events), row.Actions);
    EXPECT_EQ(Done(entry), row.Done);
    EXPECT_EQ(Outstanding(entry), row.Outstanding);
  }
}
