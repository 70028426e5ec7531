#include "drive/drive_windows.h"

#include "drive/drive_edit_form.h"
#include "drive/search_form.h"
#include "drive/ui_automation_controls.h"
#include "drive/velmodrive_settings_form.h"

#include <QPointer>

void InstallDriveWindows() {
  InstallAutomationProviders();
  TVelmoDriveSettingsForm::SetSearchWindowFactory([](QWidget* Owner) -> QWidget* {
    QPointer<TVelmoDriveSettingsForm> form = dynamic_cast<TVelmoDriveSettingsForm*>(Owner);
    // The drives as they are when a result is opened; none once the window is gone.
    auto drives = [form] {
      return form ? TCloudSearchForm::DrivesOf(form->DrivePointers()) : std::vector<TSearchDrive>{};
    };
    // A window of its own (no owner): it frees itself when closed.
    return new TCloudSearchForm(drives, nullptr);
  });
  TVelmoDriveSettingsForm::SetDriveEditorFactory(
      [](TVelmoDriveSettingsForm& Owner, int Index) -> QWidget* { return new TMountForm(Owner, Index); });
}
