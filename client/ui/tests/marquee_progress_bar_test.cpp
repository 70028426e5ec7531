// The progress bar's marquee switch: the busy animation and back to the position.
#include "client/ui/marquee_progress_bar.h"

#include <gtest/gtest.h>

TEST(MarqueeProgressBar, SwitchesBetweenBusyAndPosition) {
  TMarqueeProgressBar bar;
  EXPECT_FALSE(bar.Marquee());
  bar.setValue(40);
  bar.SetMarquee(true);
  EXPECT_TRUE(bar.Marquee());
  EXPECT_EQ(bar.minimum(), 0);
  EXPECT_EQ(bar.maximum(), 0);  // Qt's busy indicator
  bar.SetMarquee(true);         // no change
  EXPECT_EQ(bar.maximum(), 0);
  bar.SetMarquee(false);
  EXPECT_FALSE(bar.Marquee());
  EXPECT_EQ(bar.maximum(), 100);
  bar.setValue(75);
  EXPECT_EQ(bar.value(), 75);
}
