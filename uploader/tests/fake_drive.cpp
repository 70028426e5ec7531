// Stands in for the drive's settings window in a process of its own: every copy-data
// message that reaches its window "TVelmoDriveSettingsForm" becomes one line of the log
// file, and is answered 1.
//
//   uploader_fake_drive LOGFILE
//
// Lines: "ready" once the window exists; "report|<7 strings joined by |>";
// "notify|<kind>|<text with CR LF as \n>"; "versioning|<text>"; "other|<message name>".
#include "client/drive_messages.h"
#include "platform/messages.h"

#include <QCoreApplication>

#include <fstream>
#include <string>

namespace msg = platform::messages;

namespace {

std::string Flat(std::string text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      out += "\\n";
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc < 2) return 1;
  const std::string logFile = argv[1];
  auto write = [&](const std::string& line) {
    std::ofstream out(logFile, std::ios::app);
    out << line << "\n";
  };
  msg::Window window(kDriveSettingsFormClass);
  window.on_copy_data([&](const msg::CopyData& data) -> msg::LResult {
    const std::string name = msg::message_name(static_cast<unsigned>(data.dw_data));
    try {
      if (name == kFileMessageName) {
        const TItemInfo item = ReadUploadReport(data.bytes);
        write("report|" + item.Id + "|" + item.Name + "|" + item.FullName + "|" + item.CreationTime + "|" +
              item.LastAccessTime + "|" + item.LastWriteTime + "|" + item.Size);
      } else if (name == kNotifyMessageName) {
        const TNotifyInfo info = ReadNotifyMessage(data.bytes);
        write("notify|" + std::to_string(info.Kind) + "|" + Flat(info.Text));
      } else if (name == "TarvikNotify") {
        write("versioning|" + Flat(ReadVersioningNotice(data.bytes)));
      } else {
        write("other|" + name);
      }
    } catch (const std::exception& e) {
      write(std::string("malformed|") + e.what());
      return 0;
    }
    return 1;
  });
  write("ready");
  return app.exec();
}
