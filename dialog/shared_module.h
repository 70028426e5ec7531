// TSharedData: what every start of Velmo.Dialog makes first, in both modes: the progress
// window and the client that the verb actions and the forms they open share, the client's
// events bound to the progress window.
#pragma once

#include "client/tarvik_api.h"

#include <memory>

class TProgressForm;

class TSharedData {
 public:
  TSharedData();
  // Stops the client's running call, frees the client, then the progress window.
  ~TSharedData();
  TSharedData(const TSharedData&) = delete;
  TSharedData& operator=(const TSharedData&) = delete;

  std::unique_ptr<TProgressForm> ProgForm;
  std::unique_ptr<TTarvik> CloudControl;

  // The data module of this start while it exists (the forms of the verbs reach the
  // shared client through it), else nullptr.
  static TSharedData* Current();
};
