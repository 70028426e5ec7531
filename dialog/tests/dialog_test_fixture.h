// The fixture of the open/save dialog tests: the local service with alice signed in, and a
// dialog made from a command line, shown offscreen, after its first refresh.
#pragma once

#include "client/ui/cloud_list_view.h"
#include "client/ui/tests/ui_test_support.h"
#include "dialog/tests/dialog_service_test.h"
#include "dialog/velmodialog_form.h"

#include <memory>

namespace dialog_test {

class DialogTest : public DialogServiceTest {
 protected:
  void TearDown() override {
    dialog.reset();
    DialogServiceTest::TearDown();
  }

  // Makes and shows the dialog; waits for its first refresh.
  TOpenSaveDialog& Open(const std::vector<std::string>& Args) {
    dialog = std::make_unique<TOpenSaveDialog>(ParseDialogCommandLine(Args));
    dialog->show();
    EXPECT_TRUE(ui_test::Eventually([this] { return !dialog->FirstUse; }));
    return *dialog;
  }

  // The names of the listed rows, in their order.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const TItemInfo& i : dialog->Folder.Items) names.push_back(i.Name);
    return names;
  }
  int Row(const std::string& Name) const {
    for (size_t i = 0; i < dialog->Folder.Items.size(); ++i)
      if (dialog->Folder.Items[i].Name == Name) return static_cast<int>(i);
    return -1;
  }
  int64_t Folder(int64_t Parent, const std::string& Name) {
    return svc->files().create_folder(alice.id, Parent, Name);
  }
  int64_t File(int64_t Parent, const std::string& Name, const std::string& Content = "x") {
    return svc->files().create_file(alice.id, Parent, Name, Content);
  }

  std::unique_ptr<TOpenSaveDialog> dialog;
};

}  // namespace dialog_test
