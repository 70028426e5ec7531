// TMarqueeProgressBar: a progress bar that can switch to marquee mode (an endless busy
// animation instead of a position), as the progress windows of the programs use it.
#pragma once

#include <QProgressBar>

class TMarqueeProgressBar : public QProgressBar {
 public:
  explicit TMarqueeProgressBar(QWidget* Parent = nullptr);

  bool Marquee() const { return FMarquee; }
  // True: the busy animation (the range becomes 0..0). False: the bar shows its position
  // again in 0..100. Setting the current value does nothing.
  void SetMarquee(bool Value);

 private:
  bool FMarquee = false;
};
