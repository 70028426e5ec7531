#include "dialog/shared_module.h"

#include "dialog/dialog_hooks.h"

TSharedData::TSharedData() : CloudControl(std::make_unique<TTarvik>()) {
  if (DialogHooks().BindProgress) DialogHooks().BindProgress(*CloudControl);
}

TSharedData::~TSharedData() {
  if (CloudControl) CloudControl->Stop();
}
