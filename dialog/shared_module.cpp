#include "dialog/shared_module.h"

#include "dialog/progress_form.h"

TSharedData::TSharedData()
    : ProgForm(std::make_unique<TProgressForm>()), CloudControl(std::make_unique<TTarvik>()) {
  ProgForm->Bind(*CloudControl);
}

TSharedData::~TSharedData() {
  if (CloudControl) CloudControl->Stop();
  CloudControl.reset();
  try {
    ProgForm.reset();
  } catch (...) {
  }
}
