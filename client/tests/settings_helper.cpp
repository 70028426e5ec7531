// A small program for the process tests of the session settings. Tests run copies of it
// from folders (and under names) of their own, since the start-up reads the defaults file
// beside the executable and some rules go by the executable's name.
//
//   settings_helper dump     starts the library and prints the session values, one
//                            "name=value" a line
//   settings_helper listen   creates a client object, prints "ready", then for each of
//                            the library's broadcasts it hears a line with the values it
//                            reloaded: "signin <user> <address>", "signout <user>
//                            <address>", "connect <proxy host> <proxy user>"
#include "client/tarvik_api.h"
#include "client/tarvik_api_settings.h"

#include <QCoreApplication>

#include <cstdio>
#include <string>

namespace {

void print(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

class ReportingClient : public TTarvik {
 protected:
  void WndProc(unsigned Message) override {
    TTarvik::WndProc(Message);
    const TSessionValues v = SessionSnapshot();
    if (Message == TarvikSignInMessage || Message == TarvikSignOutMessage)
      print(std::string(Message == TarvikSignInMessage ? "signin " : "signout ") + v.LoginInfo.UserName +
            " " + v.LoginInfo.Address);
    else if (Message == TarvikConnectSettings)
      print("connect " + v.InternetConnection.Proxy.Host + " " + v.InternetConnection.Proxy.Username);
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string mode = argv[1];
  QCoreApplication app(argc, argv);
  if (mode == "dump") {
    InitializeTarvikAPI();
    const TSessionValues v = SessionSnapshot();
    print("DataFolder=" + v.DataFolder);
    print("DefaultsFileName=" + v.DefaultsFileName);
    print("Entity=" + v.Entity);
    print("ProductLabel=" + v.ProductLabel);
    print("DefaultEndpoint=" + v.DefaultEndpoint);
    print("Address=" + v.LoginInfo.Address);
    print("ServerHost=" + v.ServerHost);
    print("ServerPort=" + std::to_string(v.ServerPort));
    print("UserName=" + v.LoginInfo.UserName);
    print("WikiURL=" + v.WikiURL);
    print("SupportEmail=" + v.SupportEmail);
    print("ShowVelmoDAV=" + std::to_string(v.ShowVelmoDAV));
    print("ForceEndpoint=" + std::to_string(v.ForceEndpoint));
    print("UseOSUsername=" + std::to_string(v.UseOSUsername));
    print("AutoUnlock=" + std::to_string(v.AutoUnlock));
    return 0;
  }
  if (mode != "listen") return 2;
  ReportingClient client;
  print("ready");
  return app.exec();
}
