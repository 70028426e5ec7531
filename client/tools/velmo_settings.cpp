// velmo-settings: writes the suite's per-user settings from a script, as the settings
// windows would (the demo prepares its own settings folder with it).
//
//   velmo-settings login --address URL --user NAME [--direct]
//       stores the account (the password is the first line of standard input, never an
//       argument, so that it shows in no process list); --direct connects without proxy
//   velmo-settings set KEY NAME VALUE
//       writes the string value NAME under the user's key KEY ("Software\Tarvik\...")
//
// The settings live where the programs look for them: under $XDG_CONFIG_HOME/tarvik/.
#include "client/qxutils.h"
#include "client/tarvik_api_session.h"
#include "client/tarvik_api_settings.h"

#include <QCoreApplication>

#include <iostream>
#include <string>
#include <vector>

namespace {

int Usage(const std::string& Problem) {
  std::cerr << "velmo-settings: " << Problem << "\n"
            << "usage: velmo-settings login --address URL --user NAME [--direct]  (password on standard input)\n"
               "       velmo-settings set KEY NAME VALUE\n";
  return 2;
}

int Login(const std::vector<std::string>& Args) {
  std::string address, user;
  bool direct = false;
  for (std::size_t i = 0; i < Args.size(); ++i) {
    if (Args[i] == "--address" && i + 1 < Args.size()) address = Args[++i];
    else if (Args[i] == "--user" && i + 1 < Args.size()) user = Args[++i];
    else if (Args[i] == "--direct") direct = true;
    else return Usage("unexpected argument " + Args[i]);
  }
  if (address.empty() || user.empty()) return Usage("login needs --address and --user");
  std::string password;
  if (!std::getline(std::cin, password) || password.empty()) return Usage("no password on standard input");
  if (!password.empty() && password.back() == '\r') password.pop_back();

  InitializeTarvikAPI();
  if (direct && !RegWriteString(platform::Registry::CurrentUser, kInternetSettingsKey, "AccessType", "0"))
    return Usage("cannot write the connection settings");
  TLoginInfo login;
  login.Address = address;
  login.UserName = user;
  login.Password = password;
  // Without a broadcast: running programs of the user are not told to sign in again.
  SaveLoginInfo(login, false);
  if (RegReadString(platform::Registry::CurrentUser, kTarvikKey, "APIUsername").empty()) {
    std::cerr << "velmo-settings: the account could not be stored\n";
    return 1;
  }
  return 0;
}

int Run(const std::vector<std::string>& args) {
  if (args.empty()) return Usage("no command");
  if (args[0] == "login") return Login({args.begin() + 1, args.end()});
  if (args[0] == "set") {
    if (args.size() != 4) return Usage("set needs KEY NAME VALUE");
    if (args[1].rfind("Software\\Tarvik\\", 0) != 0) return Usage("KEY must lie under Software\\Tarvik\\");
    if (!RegWriteString(platform::Registry::CurrentUser, args[1], args[2], args[3])) {
      std::cerr << "velmo-settings: cannot write " << args[1] << args[2] << "\n";
      return 1;
    }
    return 0;
  }
  return Usage("unknown command " + args[0]);
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  try {
    return Run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception& e) {
    std::cerr << "velmo-settings: " << e.what() << "\n";
    return 1;
  }
}
