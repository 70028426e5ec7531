/*
 * Fetches a small update text over HTTP and decides whether it announces a newer version.
 * CheckForUpdate runs HttpGetText on a TAnonymousThread and hands the text to ShowUpdateResult.
 * ShowUpdateResult passes the text through ReadUpdateText, which uses SplitUpdateLines and
 * NormalizeVersion on both versions, and then either opens a TUpdateMessageForm or shows a
 * message. HttpGetText follows redirects by calling GetOnce once per hop, and each call builds a
 * new session. The form deletes itself when closed, so the pointer ShowUpdateResult returns is
 * good only while the notice is open.
 */
#include "client/ui/check_update.h"

#include "client/ascii_text.h"
#include "client/tarvik_api_session.h"
#include "client/ui/anon_thread.h"
#include "client/ui/form_support.h"
#include "platform/http_session.h"
#include "platform/prompts.h"

#include <QApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QUrl>
#include <QVBoxLayout>

#include <cstring>

using client_ui::q;
using client_ui::s;

namespace {

constexpr const char* kNoUpdate = "No application(s) update found.";
// Hop 0 is the first request, so up to six requests are made before HttpGetText gives up.
constexpr int kMaxRedirects = 5;

void Inform(const std::string& Text) {
  platform::prompts()->message_box(s(client_ui::ApplicationTitle()), Text,
                                   platform::MessageButtons::Ok,
                                   platform::MessageIcon::Information);
}

// One GET of Url; Location receives a redirect's target. False when nothing answered.
bool GetOnce(const QUrl& Url, std::string& Text, int& Status, std::string& Location) {
  platform::http::SessionOptions options;
  options.user_agent = "Velmo.ControlPanel";
  options.proxy.mode = platform::http::ProxyMode::system;
  options.ca_file = SessionSnapshot().CAFile;
  platform::http::Session session(options);
  platform::http::Target target;
  target.secure = Url.scheme().toLower() == "https";
  target.host = s(Url.host(QUrl::FullyEncoded));
  // Url.port(0) yields 0 when the URL names no port.
  target.port = static_cast<std::uint16_t>(Url.port(0));
  const QByteArray path = Url.path(QUrl::FullyEncoded).toUtf8();
  target.path = path.isEmpty() ? "/" : path.toStdString();
  if (Url.hasQuery()) target.path += "?" + s(Url.query(QUrl::FullyEncoded));
  platform::http::Request request = session.open_request(target);
  request.add_headers("Cache-Control: no-cache\r\nPragma: no-cache");
  if (!request.send()) return false;
  Status = request.status();
  // An absent Location header leaves Location empty, which HttpGetText treats as no redirect.
  Location = request.header("Location").value_or("");
  char block[1024];
  std::size_t got = 0;
  // Reading stops at the end of the body, at kUpdateTextLimit, or after any block shorter than the
  // 1024-byte buffer.
  while (request.read(block, sizeof block, got) && got > 0) {
    // A block holds text up to its first zero byte.
    const void* zero = std::memchr(block, 0, got);
    const std::size_t take = zero ? static_cast<const char*>(zero) - block : got;
    // Bytes after a zero byte in the same block are dropped, but the next block is still read. The
    // min keeps Text at most kUpdateTextLimit, and because the loop leaves once that is reached
    // the subtraction never goes below zero.
    Text.append(block, std::min(take, kUpdateTextLimit - Text.size()));
    if (Text.size() >= kUpdateTextLimit || got < sizeof block) break;
  }
  return true;
}

bool IsHttpUrl(const QUrl& Url) {
  const QString scheme = Url.scheme().toLower();
  return Url.isValid() && (scheme == "http" || scheme == "https") && !Url.host().isEmpty();
}

}  // namespace

bool HttpGetText(const std::string& URL, std::string& Text) {
  Text.clear();
  try {
    // Only surrounding blanks are trimmed; StrictMode makes a malformed address an invalid QUrl,
    // which IsHttpUrl then refuses.
    QUrl url(q(ascii::trim(URL)), QUrl::StrictMode);
    for (int hop = 0; hop <= kMaxRedirects; ++hop) {
      // Each hop is checked again, so a redirect to a scheme other than http or https ends the
      // fetch with false.
      if (!IsHttpUrl(url)) return false;
      std::string text, location;
      int status = 0;
      if (!GetOnce(url, text, status, location)) return false;
      if (status >= 300 && status < 400 && !location.empty()) {
        url = url.resolved(QUrl(q(location)));
        continue;
      }
      // Any other status still counts as an answer and returns true with Text left empty.
      if (status >= 200 && status < 300) Text = std::move(text);
      return true;
    }
  } catch (...) {
    Text.clear();
  }
  // Reached when all six hops redirected or when an exception was thrown.
  return false;
}

// Leading blanks and tabs of a part are skipped, and a part that is then empty is dropped. Any
// other non-digit, or a value above 2147483647, turns the part into "00". Trace: "22.11.0.1234"
// gives "22", "11", "00", "1234", so "22110001234"; "1..x" gives "0100"; "-5" gives "-05", while
// "-0" gives "00".
std::string NormalizeVersion(const std::string& Text) {
  std::string out;
  size_t at = 0;
  while (at <= Text.size()) {
    size_t dot = Text.find('.', at);
    if (dot == std::string::npos) dot = Text.size();
    std::string part = Text.substr(at, dot - at);
    at = dot + 1;
    const size_t first = part.find_first_not_of(" \t");
    if (first == std::string::npos) continue;  // empty parts are dropped
    part.erase(0, first);
    long long value = 0;
    bool negative = false;
    size_t i = 0;
    if (part[0] == '-' || part[0] == '+') {
      negative = part[0] == '-';
      i = 1;
    }
    bool number = i < part.size();
    for (; i < part.size() && number; ++i) {
      if (part[i] < '0' || part[i] > '9') number = false;
      else value = value * 10 + (part[i] - '0');
      if (value > 2147483647LL) number = false;
    }
    if (!number) value = 0, negative = false;
    std::string digits = std::to_string(value);
    if (digits.size() < 2) digits.insert(0, 2 - digits.size(), '0');
    out += (negative && value != 0 ? "-" : "") + digits;
  }
  if (out.size() == 6) out += "00";
  return out;
}

// A CR directly followed by LF counts as one break, and every other CR or LF ends a line. So
// "a\n\nb" gives "a", "", "b", and a trailing break adds no empty line.
std::vector<std::string> SplitUpdateLines(const std::string& Text) {
  std::vector<std::string> lines;
  std::string line;
  for (size_t i = 0; i < Text.size(); ++i) {
    const char c = Text[i];
    if (c == '\r' || c == '\n') {
      lines.push_back(std::move(line));
      line.clear();
      if (c == '\r' && i + 1 < Text.size() && Text[i + 1] == '\n') ++i;
    } else {
      line += c;
    }
  }
  if (!line.empty()) lines.push_back(std::move(line));
  return lines;
}

TUpdateVerdict ReadUpdateText(const std::string& Text, const std::string& LocalVersion) {
  TUpdateVerdict verdict;
  // An empty text, which is also what a failed download leaves, gives ukNoUpdate, so a check the
  // user asked for still reports that there is no update.
  if (Text.empty()) {
    verdict.Kind = TUpdateVerdict::ukNoUpdate;
    return verdict;
  }
  const std::vector<std::string> lines = SplitUpdateLines(Text);
  if (lines.empty() || ascii::trim(lines[0]).empty()) return verdict;  // silent
  // Both versions are normalized and compared as strings, character by character, so
  // "22.11.0.1234" ("22110001234") is newer than "22.10.0.1234" ("22100001234").
  const std::string remote = NormalizeVersion(ascii::trim(lines[0]));
  const std::string pack = lines.size() > 1 ? ascii::trim(lines[1]) : std::string();
  // Only a web address is ever offered for opening.
  if (!remote.empty() && client_ui::IsWebAddress(pack) && remote > NormalizeVersion(LocalVersion)) {
    verdict.Kind = TUpdateVerdict::ukUpdate;
    verdict.PackURL = pack;
    // The release notes are every line from the third on, blank ones included.
    verdict.ReleaseNotes.assign(lines.begin() + 2, lines.end());
    return verdict;
  }
  verdict.Kind = TUpdateVerdict::ukNoUpdate;
  return verdict;
}

TUpdateMessageForm* ShowUpdateResult(const std::string& Text, bool ShowNoUpdate) {
  const TUpdateVerdict verdict = ReadUpdateText(Text, SessionSnapshot().UpdateVersion);
  if (verdict.Kind == TUpdateVerdict::ukUpdate) {
    auto* form = new TUpdateMessageForm;
    form->Present(verdict.PackURL, verdict.ReleaseNotes);
    form->show();
    return form;
  }
  // ukSilent shows nothing, whatever ShowNoUpdate says.
  if (verdict.Kind == TUpdateVerdict::ukNoUpdate && ShowNoUpdate) Inform(kNoUpdate);
  return nullptr;
}

void CheckForUpdate(bool ShowNoUpdate) {
  const TSessionValues v = SessionSnapshot();
  if (v.UpdateURL.empty() || v.UpdateVersion.empty()) return;
  // The busy cursor is set only for a check the user asked for. Both callbacks restore it under
  // the same condition, so each set is matched by exactly one restore.
  if (ShowNoUpdate) QApplication::setOverrideCursor(Qt::WaitCursor);
  const std::string url = v.UpdateURL;
  auto* thread = new TAnonymousThread<std::string>(
      [url] {
        std::string text;
        // The result of HttpGetText is ignored: a failed fetch leaves the text empty, which
        // ReadUpdateText treats as no update.
        HttpGetText(url, text);
        return text;
      },
      // A failure is not reported; the cursor comes back all the same.
      [ShowNoUpdate](const std::exception&) {
        if (ShowNoUpdate) QApplication::restoreOverrideCursor();
      },
      [ShowNoUpdate](const std::string& Text) {
        // The cursor is restored before any window opens, so the notice or the message does not
        // appear under the busy cursor.
        if (ShowNoUpdate) QApplication::restoreOverrideCursor();
        ShowUpdateResult(Text, ShowNoUpdate);
      });
  thread->Start();
}

TUpdateMessageForm::TUpdateMessageForm(QWidget* Owner) : QDialog(Owner) {
  setObjectName("TUpdateMessageForm");
  setWindowTitle("Velmo Tools Update");
  setWindowFlag(Qt::WindowContextHelpButtonHint, false);
  // WA_DeleteOnClose deletes the form on close(), and both the OK button and the link call
  // close().
  setAttribute(Qt::WA_DeleteOnClose);

  pnControls = new QWidget(this);
  pnControls->setObjectName("pnControls");
  pnControls->setAutoFillBackground(true);
  pnControls->setBackgroundRole(QPalette::Base);  // the window colour
  lbMessage = new QLabel(pnControls);
  lbMessage->setObjectName("lbMessage");
  lbMessage->setWordWrap(true);
  lbPackLink = new client_ui::TLinkLabel(pnControls);
  lbPackLink->setObjectName("lbPackLink");
  lbReleaseNotes = new QPlainTextEdit(pnControls);
  lbReleaseNotes->setObjectName("lbReleaseNotes");
  lbReleaseNotes->setReadOnly(true);
  lbReleaseNotes->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  btOk = new QPushButton("OK", this);
  btOk->setObjectName("btOk");
  btOk->setDefault(true);

  auto* inner = new QVBoxLayout(pnControls);
  inner->addWidget(lbMessage);
  inner->addWidget(lbPackLink);
  // Stretch factor 1 gives the release notes all the extra height.
  inner->addWidget(lbReleaseNotes, 1);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(btOk);
  auto* layout = new QVBoxLayout(this);
  // There is a margin only at the bottom, so the panel reaches the dialog's edges with 8 pixels
  // left under the button row.
  layout->setContentsMargins(0, 0, 0, 8);
  layout->addWidget(pnControls, 1);
  layout->addLayout(buttons);

  lbPackLink->OnClick = [this](const QString&) { lbPackLinkClick(); };
  connect(btOk, &QPushButton::clicked, this, [this] { close(); });
  resize(460, 320);
}

void TUpdateMessageForm::Present(const std::string& PackURL, const std::vector<std::string>& Notes) {
  lbMessage->setText(
      "There is a newer version of application(s) available.\n"
      "It is recommended to download and install the new version.");
  UpdatePackURL = PackURL;
  lbPackLink->SetLink("Click here to download the new setup package", q(PackURL));
  QString notes;
  for (size_t i = 0; i < Notes.size(); ++i) {
    if (i) notes += '\n';
    notes += q(Notes[i]);
  }
  lbReleaseNotes->setPlainText(notes);
  // The size set in the constructor becomes the lower bound, so the dialog can grow but cannot
  // shrink below it.
  setMinimumSize(size());
  // The notes are hidden unless there are at least two lines, so a single release-note line is
  // never shown.
  if (lbReleaseNotes->document()->blockCount() < 2 || Notes.size() < 2) {
    lbReleaseNotes->hide();
    // Without notes: a fixed dialog frame of 170 pixels.
    setMinimumSize(width(), 170);
    setFixedSize(width(), 170);
  }
  // Centres the dialog on the available area of its screen; without a screen the dialog stays
  // where it is.
  if (const QScreen* sc = screen()) move(sc->availableGeometry().center() - rect().center());
}

void TUpdateMessageForm::lbPackLinkClick() {
  // Opens the address stored by Present, then closes the notice, which also deletes it.
  client_ui::OpenWebAddress(UpdatePackURL);
  close();
}
