// The soak's verdict on a failed call: what a fault explains is excused, nothing else.
#include "bench/soak_faults.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

namespace {

using soak::Judge;
using soak::TFaultTimes;
using soak::TVerdict;

// Nanoseconds in a millisecond, since the fault times are kept in nanoseconds.
constexpr std::int64_t kMs = 1'000'000;

// With no fault recorded and no kill, each error code is judged Failed.
TEST(SoakFaults, WithoutAnyFaultEveryFailedCallIsAFailure) {
  TFaultTimes faults;
  // Calls that begin and end around the same instant, as quick failures do: a rule that
  // read the clock twice took some of them for refused.
  for (int i = 0; i < 2000; ++i) {
    const std::int64_t start = soak::SoakNowNs();
    const std::int64_t end = soak::SoakNowNs();
    for (int error : {EIO, ENOENT, EEXIST, ENOTEMPTY, EACCES})
      ASSERT_EQ(Judge(error, false, faults.During(start, end)), TVerdict::Failed) << "errno " << error;
  }
  EXPECT_EQ(faults.Count(), 0u);
}

// The pause spans 100–200 ms. A call is Refused only when it fails with EIO and its span overlaps
// the pause, so 201–300 ms already fails and any other error fails even inside it.
TEST(SoakFaults, OnlyEioDuringAFaultIsExcused) {
  TFaultTimes faults;
  faults.Begin(100 * kMs);
  faults.End(200 * kMs);
  struct {
    std::int64_t From, To;
    int Error;
    TVerdict Expected;
    const char* Case;
  } const cases[] = {
      {150 * kMs, 160 * kMs, EIO, TVerdict::Refused, "inside the pause"},
      {50 * kMs, 120 * kMs, EIO, TVerdict::Refused, "began before, ended in it"},
      {190 * kMs, 300 * kMs, EIO, TVerdict::Refused, "began in it, ended after"},
      {50 * kMs, 300 * kMs, EIO, TVerdict::Refused, "spans it"},
      {150 * kMs, 160 * kMs, ENOENT, TVerdict::Failed, "not there, during the pause"},
      {150 * kMs, 160 * kMs, EEXIST, TVerdict::Failed, "exists, during the pause"},
      {150 * kMs, 160 * kMs, ENOTEMPTY, TVerdict::Failed, "not empty, during the pause"},
      {201 * kMs, 300 * kMs, EIO, TVerdict::Failed, "right after the pause"},
      {1100 * kMs, 1200 * kMs, EIO, TVerdict::Failed, "a second after the pause"},
      {10 * kMs, 99 * kMs, EIO, TVerdict::Failed, "before the pause"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Judge(c.Error, false, faults.During(c.From, c.To)), c.Expected) << c.Case;
}

// A mark taken before Begin counts as cut once a kill begins, and a mark taken after End does not.
// When the call is cut, Judge answers Cut whatever the error or fault.
TEST(SoakFaults, AKillOfTheDriveCutsTheCallsItMetAndNoOthers) {
  soak::TKillTimes kills;
  const auto before = kills.Mark();
  EXPECT_FALSE(kills.Cut(before));
  kills.Begin();
  const auto during = kills.Mark();
  EXPECT_TRUE(kills.Cut(before));
  EXPECT_TRUE(kills.Cut(during));
  kills.End();
  EXPECT_FALSE(kills.Cut(kills.Mark()));
  EXPECT_EQ(Judge(ENOENT, true, false), TVerdict::Cut);
  EXPECT_EQ(Judge(EIO, true, true), TVerdict::Cut);
}

// The span opens at the first Begin and closes only at the second End, so the End at 180 ms leaves
// it open. 800–900 ms counts because it touches the Begin at 900, while 701–800 misses the End at
// 700.
TEST(SoakFaults, NestedFaultsAreOneSpanAndAnOpenOneIsInForce) {
  TFaultTimes faults;
  faults.Begin(100 * kMs);
  faults.Begin(150 * kMs);
  faults.End(180 * kMs);
  EXPECT_TRUE(faults.Active());
  EXPECT_TRUE(faults.During(500 * kMs, 600 * kMs));
  faults.End(700 * kMs);
  EXPECT_FALSE(faults.Active());
  EXPECT_TRUE(faults.During(650 * kMs, 800 * kMs));
  EXPECT_FALSE(faults.During(701 * kMs, 800 * kMs));
  faults.Begin(900 * kMs);
  faults.End(950 * kMs);
  EXPECT_FALSE(faults.During(800 * kMs, 899 * kMs));
  EXPECT_TRUE(faults.During(800 * kMs, 900 * kMs));
}

// QuietPart gives the milliseconds before a fault begins: 1500–1700 gives 200, and 1500–3000 is
// cut at 2000 to give 500. It gives nothing for calls begun during a fault or within a second
// after it ends: 2900 is 400 ms after 2500, while 3600 is 1100 ms after.
TEST(SoakFaults, TheQuietPartEndsWhereAFaultBegins) {
  TFaultTimes faults;
  faults.Begin(2000 * kMs);
  faults.End(2500 * kMs);
  ASSERT_TRUE(faults.QuietPart(1500 * kMs, 1700 * kMs));
  EXPECT_DOUBLE_EQ(*faults.QuietPart(1500 * kMs, 1700 * kMs), 200.0);
  EXPECT_DOUBLE_EQ(*faults.QuietPart(1500 * kMs, 3000 * kMs), 500.0);
  EXPECT_FALSE(faults.QuietPart(2100 * kMs, 2200 * kMs)) << "begun during the fault";
  EXPECT_FALSE(faults.QuietPart(2900 * kMs, 3000 * kMs)) << "begun within a second of its end";
  EXPECT_TRUE(faults.QuietPart(3600 * kMs, 3700 * kMs));
}

}  // namespace
