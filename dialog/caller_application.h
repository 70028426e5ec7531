// How Velmo.Dialog hands its results to the program that started it: the downloaded file
// started in the caller's application or dropped into the caller's window, share links
// typed into a mail being written, and a document saved under a new name saved again by
// the caller's office program under that name.
//
// The open/save dialog decides what to hand back and to whom; CallerApplication() does it.
// The Linux implementation (the default) starts programs by argument vector and opens
// documents through their type's application (never executing them); it reaches no
// office program's automation, so it types no links into mails and re-saves nothing, and
// writes a log line saying so. Tests install doubles that record the calls:
//
//   SetCallerApplication(std::make_shared<RecordingCaller>());
//
// Calls come from the main thread.
#pragma once

#include "client/runnable_files.h"
#include "client/tarvik_api_records.h"
#include "dialog/dialog_command_line.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class TCallerApplication {
 public:
  virtual ~TCallerApplication() = default;
  // Starts Program (a name looked up in PATH, or a full path) with Parameters, shown
  // normally, without a working folder. True when it started.
  virtual bool StartProgram(const std::string& Program, const std::vector<std::string>& Parameters) = 0;
  // Opens a downloaded document with the application of its type; never executes it.
  virtual bool OpenDocument(const std::string& Path) = 0;
  // Drops the file into the caller's window (the mail programs).
  virtual void DropFile(std::int64_t Window, const std::string& Path) = 0;
  // Whether the caller's window still exists.
  virtual bool WindowExists(std::int64_t Window) = 0;
  // Types each link into the mail being written in Window (a paragraph, the file name,
  // " - " and a hyperlink of the address). True when the last link went in.
  virtual bool InsertLinksIntoMessage(std::int64_t Window, const std::vector<TShareLink>& Links) = 0;
  // App 1 Word, 2 Excel, 3 PowerPoint: every open document of the running instance whose
  // full name is OldPath is saved as NewPath. Errors end the work silently.
  virtual void SaveAsInMicrosoftOffice(int App, const std::string& OldPath, const std::string& NewPath) = 0;
  // The same for every document of the running OpenOffice (its own filter kept).
  virtual void SaveAsInOpenOffice(const std::string& OldPath, const std::string& NewPath) = 0;
};

// The process-wide caller application: the Linux one unless another is installed.
TCallerApplication& CallerApplication();
// Installs one (nullptr restores the Linux one).
void SetCallerApplication(std::shared_ptr<TCallerApplication> Caller);
// The Linux implementation.
std::shared_ptr<TCallerApplication> MakeLinuxCallerApplication();

// The program that opens a downloaded file for the calling application: "winword.exe",
// "excel.exe", "powerpnt.exe", "msaccess.exe", "mspub.exe"; for the OpenOffice callers the
// program of the shell's open command for ".odt", ".ods", ".odp", ".odg", ".odb", ".odf";
// empty for caUnknown and the two mail programs (and when no program is associated).
std::string CallerProgram(TOfficeApp App);
// The OpenOffice type's extension of an OpenOffice caller (".odt" ...), else empty.
std::string OpenOfficeExtension(TOfficeApp App);

// A document's file URL as a local path: "file://" removed (any letter case) and every
// "%20" turned into a blank ("file:///home/a/My%20Doc.odt" is "/home/a/My Doc.odt"); Linux
// paths keep their "/" separators. And back: blanks to "%20", "file://" in front.
std::string FileUrlToPath(const std::string& Url);
std::string PathToFileUrl(const std::string& Path);
