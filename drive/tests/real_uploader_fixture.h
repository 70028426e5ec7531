// A drive mounted in the test's process that hands its saves to the real upload program
// (Velmo.Drive.Uploader) and takes the program's reports through a window of the drive's
// class, over a fixture Base that mounts drives (DriveContentTest, DriveSilenceTest).
#pragma once

#include "client/drive_messages.h"
#include "client/tests/tarvik_test_support.h"
#include "drive/drive_upload_handoff.h"
#include "platform/messages.h"
#include "platform/tests/process_test_support.h"

#include <QProcess>

#include <atomic>
#include <chrono>
#include <memory>

namespace drive_test {

template <class Base, class Drive = TUploadDrive>
class RealUploaderTest : public Base {
 protected:
  using Base::Base;
  static constexpr std::chrono::seconds kUploaderPatience{90};

  void SetUp() override {
    Base::SetUp();
    if (this->HasFatalFailure()) return;
    namespace msg = platform::messages;
    tarvik_test::SaveAccount(this->svc->address(), "alice", "pw-alice");
    window = std::make_unique<msg::Window>(kDriveSettingsFormClass);
    window->on_copy_data([this](const msg::CopyData& Data) -> msg::LResult {
      // The drive window's part: an upload report goes to the drive it names.
      if (Data.dw_data != msg::register_message(kFileMessageName) || !drive) return 1;
      TUploadOutcome outcome;
      TItemInfo item = ReadUploadReport(Data.bytes, &outcome);
      const auto colon = item.FullName.find(':');
      if (colon == std::string::npos || item.FullName.substr(0, colon + 1) != drive->DriveLetter()) return 1;
      item.FullName = item.FullName.substr(colon + 1);
      drive->UploadReported(item, outcome);
      ++reports;
      if (outcome.More) ++moreFollows;
      return 1;
    });
    uploader = std::make_unique<QProcess>();
    uploader->setProcessChannelMode(QProcess::ForwardedChannels);
    uploader->start(QString::fromStdString(VELMO_UPLOADER), {"/tray"});
    ASSERT_TRUE(uploader->waitForStarted(30000));
    ASSERT_TRUE(process_test::eventually([] { return FindUploaderWindow() != 0; }, kUploaderPatience));

    TUploadHandoff::TOptions o;
    o.DriveWindow = [handle = window->handle()] { return handle; };
    o.StartUploader = [](bool) { return false; };  // it runs, or the test fails anyway
    o.ShowError = [](const std::string&) {};
    o.RetryInterval = std::chrono::milliseconds(500);
    handoff = std::make_shared<TUploadHandoff>(o);
  }

  void TearDown() override {
    drive = nullptr;
    Base::TearDown();
    if (handoff) handoff->Stop();
    if (uploader && uploader->state() != QProcess::NotRunning) {
      uploader->terminate();
      if (!uploader->waitForFinished(30000)) {
        uploader->kill();
        uploader->waitForFinished(30000);
      }
    }
  }

  Drive& MountUploading() {
    auto made = std::make_unique<Drive>("S:", "", "", handoff, this->options);
    drive = made.get();
    this->drives.push_back(std::move(made));
    EXPECT_TRUE(MountAll(this->DrivePointers(), this->flags));
    EXPECT_TRUE(drive->IsMounted());
    return *drive;
  }

  std::unique_ptr<platform::messages::Window> window;
  std::unique_ptr<QProcess> uploader;
  std::shared_ptr<TUploadHandoff> handoff;
  Drive* drive = nullptr;
  std::atomic<int> reports{0};
  std::atomic<int> moreFollows{0};  // reports that say a newer upload follows
};

}  // namespace drive_test
