#include "dialog/shared_module.h"

#include "dialog/dialog_hooks.h"

namespace {
TSharedData* CurrentData = nullptr;  // main thread only
}

TSharedData* TSharedData::Current() { return CurrentData; }

TSharedData::TSharedData() : CloudControl(std::make_unique<TTarvik>()) {
  CurrentData = this;
  if (DialogHooks().BindProgress) DialogHooks().BindProgress(*CloudControl);
}

TSharedData::~TSharedData() {
  if (CurrentData == this) CurrentData = nullptr;
  if (CloudControl) CloudControl->Stop();
}
