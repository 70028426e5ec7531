/*
 * Switches between a 0..100 position bar and Qt's busy animation, which a 0..0 range turns on;
 * leaving it restores a non-negative position.
 */
#include "client/ui/marquee_progress_bar.h"

TMarqueeProgressBar::TMarqueeProgressBar(QWidget* Parent) : QProgressBar(Parent) {
  setRange(0, 100);
  setValue(0);
  setTextVisible(false);
}

void TMarqueeProgressBar::SetMarquee(bool Value) {
  if (Value == FMarquee) return;
  FMarquee = Value;
  const int position = value();
  if (Value) {
    setRange(0, 0);
  } else {
    setRange(0, 100);
    setValue(position < 0 ? 0 : position);
  }
}
