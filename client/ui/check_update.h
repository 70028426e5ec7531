// The update check: reads the update text from the installation's UpdateURL on a thread
// of its own and, when it names a newer version than UpdateVersion, shows a notice with a
// link to the new setup package.
//
// The update text: line 1 the newest version ("22.11.0.1234", blanks ignored), line 2
// the address of the setup package, lines 3 on release notes; lines end in CR LF, LF or CR.
//
//   CheckForUpdate(true);   // the user asked: busy cursor, and a message when none
#pragma once

#include <QDialog>

#include <string>
#include <vector>

class QLabel;
class QPlainTextEdit;
class QPushButton;
class QWidget;
namespace client_ui {
class TLinkLabel;
}

// The longest update text read; the rest is dropped.
inline constexpr std::size_t kUpdateTextLimit = 1024 * 1024;

// Starts the check in the background; does nothing unless the defaults file gives both
// UpdateURL and UpdateVersion. ShowNoUpdate: the user asked for it.
void CheckForUpdate(bool ShowNoUpdate);
// The body of an http or https URL as text (agent "Velmo.ControlPanel", the system's
// proxy settings, no cached copy, up to 5 redirects to http or https addresses, at most
// kUpdateTextLimit bytes, each 1024-byte block cut at its first zero byte). True when the
// URL could be opened; Text is empty otherwise and for answers other than 2xx.
bool HttpGetText(const std::string& URL, std::string& Text);
// Each "."-separated part as a number of at least two digits, run together; six digits
// get "00" appended (22.11 -> "2211", 1.2.3 -> "01020300", 1.2.3.4 -> "01020304").
std::string NormalizeVersion(const std::string& Text);

// What an update text says against the local version.
struct TUpdateVerdict {
  enum TKind { ukSilent, ukNoUpdate, ukUpdate };
  TKind Kind = ukSilent;  // ukSilent: nothing to show, even when asked
  std::string PackURL;
  std::vector<std::string> ReleaseNotes;
};
// The lines of Text (CR LF, LF or CR; a final line break ends the last line).
std::vector<std::string> SplitUpdateLines(const std::string& Text);
TUpdateVerdict ReadUpdateText(const std::string& Text, const std::string& LocalVersion);
// The main-thread end of the check: the verdict on Text against UpdateVersion, shown (a
// message when nothing newer and ShowNoUpdate; the notice when newer). Returns the notice
// it opened (it frees itself when closed), or nullptr.
class TUpdateMessageForm;
TUpdateMessageForm* ShowUpdateResult(const std::string& Text, bool ShowNoUpdate);

// The notice of a new version; modeless, frees itself when closed.
class TUpdateMessageForm : public QDialog {
 public:
  explicit TUpdateMessageForm(QWidget* Owner = nullptr);

  QWidget* pnControls;
  QLabel* lbMessage;
  client_ui::TLinkLabel* lbPackLink;
  QPlainTextEdit* lbReleaseNotes;
  QPushButton* btOk;

  std::string UpdatePackURL;

  // Fills the notice for a package address and its release notes, and sizes it.
  void Present(const std::string& PackURL, const std::vector<std::string>& Notes);
  void lbPackLinkClick();
};
