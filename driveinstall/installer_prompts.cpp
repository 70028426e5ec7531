/*
 * Wraps another Prompts so every message box is first printed to standard error as "title: text",
 * with each carriage return turned into a newline, and then shown by the wrapped prompts when
 * there are any. Credential and password requests always return nothing and balloons are dropped,
 * so the installer never waits on those.
 */
#include "driveinstall/installer_prompts.h"

#include <cstdio>

namespace {

class TInstallerPrompts : public platform::Prompts {
 public:
  explicit TInstallerPrompts(std::shared_ptr<platform::Prompts> Boxes) : boxes_(std::move(Boxes)) {}

  platform::MessageResult message_box(const std::string& title, const std::string& text,
                                      platform::MessageButtons buttons,
                                      platform::MessageIcon icon) override {
    std::string line = text;
    for (char& c : line)
      if (c == '\r') c = '\n';
    std::fprintf(stderr, "%s: %s\n", title.c_str(), line.c_str());
    std::fflush(stderr);
    // With no wrapped prompts the answer is Ok, so the caller proceeds as if the box had been
    // confirmed.
    if (!boxes_) return platform::MessageResult::Ok;
    return boxes_->message_box(title, text, buttons, icon);
  }
  std::optional<platform::Credentials> ask_credentials(const std::string&, const std::string&,
                                                       const std::string&, const std::string&, bool,
                                                       bool) override {
    return std::nullopt;
  }
  std::optional<std::string> ask_password(const std::string&, const std::string&) override {
    return std::nullopt;
  }
  void balloon(const std::string&, const std::string&, platform::BalloonKind) override {}

 private:
  std::shared_ptr<platform::Prompts> boxes_;
};

}  // namespace

std::shared_ptr<platform::Prompts> MakeInstallerPrompts(std::shared_ptr<platform::Prompts> Boxes) {
  return std::make_shared<TInstallerPrompts>(std::move(Boxes));
}
