/*
 * Owns the progress window and client of one program start and registers itself as the current
 * instance. It frees the client before the window.
 */
#include "dialog/shared_module.h"

#include "dialog/progress_form.h"

namespace {
TSharedData* CurrentData = nullptr;  // main thread only
}

TSharedData* TSharedData::Current() { return CurrentData; }

TSharedData::TSharedData()
    : ProgForm(std::make_unique<TProgressForm>()), CloudControl(std::make_unique<TTarvik>()) {
  CurrentData = this;
  ProgForm->Bind(*CloudControl);
}

TSharedData::~TSharedData() {
  if (CurrentData == this) CurrentData = nullptr;
  // The call is stopped and the client freed while the form still exists to receive the call's
  // last events.
  if (CloudControl) CloudControl->Stop();
  CloudControl.reset();
  try {
    ProgForm.reset();
  } catch (...) {
  }
}
