// A caller application that records what the dialog hands back instead of doing it.
#pragma once

#include "dialog/caller_application.h"

#include <string>
#include <vector>

namespace dialog_test {

// Each override appends one Call to calls, in call order, and performs nothing; a test compares
// the whole list at once with the defaulted operator==.
class RecordingCaller : public TCallerApplication {
 public:
  struct Call {
    std::string what;                    // "start", "open", "drop", "links", "msoffice", "openoffice"
    std::vector<std::string> arguments;  // program and parameters, paths, window ...
    bool operator==(const Call&) const = default;
  };
  std::vector<Call> calls;
  // What WindowExists answers for every window number; true unless a test changes it.
  bool windowExists = true;
  bool insertLinks = false;  // what InsertLinksIntoMessage answers

  // The program comes first in arguments, followed by the parameters in their order; the call
  // always reports success.
  bool StartProgram(const std::string& Program, const std::vector<std::string>& Parameters) override {
    Call c{"start", {Program}};
    c.arguments.insert(c.arguments.end(), Parameters.begin(), Parameters.end());
    calls.push_back(c);
    return true;
  }
  bool OpenDocument(const std::string& Path) override {
    calls.push_back({"open", {Path}});
    return true;
  }
  // The window number is stored as decimal text so every Call keeps strings only.
  void DropFile(std::int64_t Window, const std::string& Path) override {
    calls.push_back({"drop", {std::to_string(Window), Path}});
  }
  bool WindowExists(std::int64_t) override { return windowExists; }
  // After the window number, each link adds one argument "FileName - FileLink"; the answer is
  // insertLinks, so a test chooses whether insertion succeeds.
  bool InsertLinksIntoMessage(std::int64_t Window, const std::vector<TShareLink>& Links) override {
    Call c{"links", {std::to_string(Window)}};
    for (const auto& l : Links) c.arguments.push_back(l.FileName + " - " + l.FileLink);
    calls.push_back(c);
    return insertLinks;
  }
  void SaveAsInMicrosoftOffice(int App, const std::string& OldPath, const std::string& NewPath) override {
    calls.push_back({"msoffice", {std::to_string(App), OldPath, NewPath}});
  }
  void SaveAsInOpenOffice(const std::string& OldPath, const std::string& NewPath) override {
    calls.push_back({"openoffice", {OldPath, NewPath}});
  }
};

}  // namespace dialog_test
