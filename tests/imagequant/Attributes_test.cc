// SPDX-License-Identifier: GPL-3.0-or-later
// Settings handles against the real library: defaults, the ranges it enforces, narrowing of
// 64-bit arguments, and what a released or moved-from handle does.
#include "imagequant/Attributes.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "imagequant/imagequant.h"
#include "tests/imagequant/fixture.h"

namespace imagequant {
namespace {

// The refused rows of the setter table below expect these same values, so a library with other
// defaults fails here as well as there.
TEST(AttributesTest, FreshSettingsAreTheLibraryDefaults) {
  Attributes attributes = Must(NewAttributes());
  EXPECT_NE(attributes.p(), nullptr);
  EXPECT_EQ(attributes.GetMaxColors(), 256);
  EXPECT_EQ(attributes.GetSpeed(), 4);  // libimagequant 2.17's default; the 2.9 series had 3
  EXPECT_EQ(attributes.GetMinQuality(), 0);
  EXPECT_EQ(attributes.GetMaxQuality(), 100);
  EXPECT_EQ(attributes.GetMinOpacity(), 0);
  EXPECT_EQ(attributes.GetMinPosterization(), 0);
}

// One setter call and the getter that shows its setting.
struct SetterCase {
  std::string name;
  // The type-erased function lets setters of one and of two arguments share a table, since each
  // row binds its own arguments beforehand.
  std::function<base::Status(Attributes&)> set;
  std::function<int64_t(const Attributes&)> get;
  // Decides whether the row must succeed or fail with ErrValueOutOfRange; the getter is checked in
  // both cases.
  bool accepted;
  int64_t expected;  // what the getter reports afterwards (unchanged default when refused)
};

// Each row gets fresh settings, so no row sees what another one set and a refused call must show
// the default.
TEST(AttributesTest, SettersPassTheLibraryRangesThrough) {
  // Each of these helpers returns a setter that holds its argument by value, because the call
  // happens later, in the loop, when the helper's own parameter is gone.
  auto speed = [](int64_t v) { return [v](Attributes& a) { return a.SetSpeed(v); }; };
  auto colors = [](int64_t v) { return [v](Attributes& a) { return a.SetMaxColors(v); }; };
  auto opacity = [](int64_t v) { return [v](Attributes& a) { return a.SetMinOpacity(v); }; };
  auto poster = [](int64_t v) { return [v](Attributes& a) { return a.SetMinPosterization(v); }; };
  // Quality takes its two bounds in one call, so most pairs appear in two rows, one reading the
  // minimum and one the maximum. The pair 70..60 must leave both at 0 and 100: a refusal may not
  // store half of it.
  auto quality = [](int64_t lo, int64_t hi) {
    return [lo, hi](Attributes& a) { return a.SetQuality(lo, hi); };
  };
  auto getSpeed = [](const Attributes& a) { return a.GetSpeed(); };
  auto getColors = [](const Attributes& a) { return a.GetMaxColors(); };
  auto getOpacity = [](const Attributes& a) { return a.GetMinOpacity(); };
  auto getPoster = [](const Attributes& a) { return a.GetMinPosterization(); };
  auto getMin = [](const Attributes& a) { return a.GetMinQuality(); };
  auto getMax = [](const Attributes& a) { return a.GetMaxQuality(); };
  // Adding or subtracting 2^32 leaves the low 32 bits alone. So 2^32+10 reaches the library as 10
  // and is accepted, -2^32+16 arrives as 16, and 2^32 itself arrives as 0, which is below the
  // lowest speed of 1.
  const int64_t high = int64_t{1} << 32;
  const std::vector<SetterCase> table = {
      // The defaults are speed 4, 256 colours, quality 0 to 100, opacity 0, posterization 0.
      {"speed 0", speed(0), getSpeed, false, 4},
      {"speed 1", speed(1), getSpeed, true, 1},
      {"speed 10", speed(10), getSpeed, true, 10},
      {"speed 11", speed(11), getSpeed, false, 4},
      {"speed -1", speed(-1), getSpeed, false, 4},
      {"speed 2^32+10 keeps the low bits", speed(high + 10), getSpeed, true, 10},
      {"speed 2^32 narrows to 0", speed(high), getSpeed, false, 4},
      {"colors 1", colors(1), getColors, false, 256},
      {"colors 2", colors(2), getColors, true, 2},
      {"colors 256", colors(256), getColors, true, 256},
      {"colors 257", colors(257), getColors, false, 256},
      {"colors -2^32+16 narrows to 16", colors(-high + 16), getColors, true, 16},
      // libimagequant 2.17 ignores the minimum opacity: it accepts any value and reports 0.
      {"opacity -1", opacity(-1), getOpacity, true, 0},
      {"opacity 255", opacity(255), getOpacity, true, 0},
      {"opacity 256", opacity(256), getOpacity, true, 0},
      {"posterization -1", poster(-1), getPoster, false, 0},
      {"posterization 4", poster(4), getPoster, true, 4},
      {"posterization 5", poster(5), getPoster, false, 0},
      {"quality 70..60", quality(70, 60), getMin, false, 0},
      {"quality 70..60 max", quality(70, 60), getMax, false, 100},
      {"quality 0..100", quality(0, 100), getMin, true, 0},
      {"quality 0..100 max", quality(0, 100), getMax, true, 100},
      {"quality 40..80", quality(40, 80), getMin, true, 40},
      {"quality 40..80 max", quality(40, 80), getMax, true, 80},
      {"quality -1..50", quality(-1, 50), getMin, false, 0},
      {"quality 50..101", quality(50, 101), getMax, false, 100},
  };
  for (const SetterCase& row : table) {
    SCOPED_TRACE(row.name);
    Attributes attributes = Must(NewAttributes());
    base::Status status = row.set(attributes);
    if (row.accepted) {
      EXPECT_TRUE(status.has_value());
    } else {
      // Stops the test here if the call succeeded, because there would be no error to read in the
      // next two checks.
      ASSERT_FALSE(status.has_value());
      EXPECT_TRUE(status.error() == ErrValueOutOfRange);
      EXPECT_EQ(status.error().message(), "Value out of range");
    }
    // Runs after refusals too, which shows that a failed call changed nothing. For the opacity
    // rows it shows the opposite: success, yet still 0.
    EXPECT_EQ(row.get(attributes), row.expected);
  }
}

// Starts from 10 and not from the default 4, so keeping the earlier value can be told from falling
// back to the default. The refused 0 and 11 lie just outside the range 1 to 10.
TEST(AttributesTest, RefusedValueLeavesTheEarlierSetting) {
  Attributes attributes = Must(NewAttributes());
  ASSERT_TRUE(attributes.SetSpeed(10).has_value());
  EXPECT_FALSE(attributes.SetSpeed(0).has_value());
  EXPECT_FALSE(attributes.SetSpeed(11).has_value());
  EXPECT_EQ(attributes.GetSpeed(), 10);
  // This setter gives no status to check; the next call shows that the handle still works after
  // it.
  attributes.SetLastIndexTransparent(1);
  EXPECT_TRUE(attributes.SetMaxColors(2).has_value());
}

TEST(AttributesTest, ReleasedAndMovedFromHandlesNeverReachTheLibrary) {
  Attributes attributes = Must(NewAttributes());
  // The move leaves the first handle null and the release below empties the second, so the loop
  // meets both ways of losing the settings object.
  Attributes moved = std::move(attributes);
  EXPECT_EQ(attributes.p(), nullptr);
  ASSERT_NE(moved.p(), nullptr);
  moved.Release();
  EXPECT_EQ(moved.p(), nullptr);
  moved.Release();  // a second release does nothing
  // Pointers let the loop use the two handles themselves, with no copy or move that would change
  // what is tested.
  for (Attributes* handle : {&attributes, &moved}) {
    // 5 is a valid speed, as the arguments below are valid for their setters, so the error can
    // come only from the null pointer and not from a range check.
    base::Status status = handle->SetSpeed(5);
    ASSERT_FALSE(status.has_value());
    EXPECT_TRUE(status.error() == ErrInvalidPointer);
    EXPECT_TRUE(handle->SetQuality(0, 100).error() == ErrInvalidPointer);
    EXPECT_TRUE(handle->SetMaxColors(16).error() == ErrInvalidPointer);
    EXPECT_TRUE(handle->SetMinOpacity(0).error() == ErrInvalidPointer);
    EXPECT_TRUE(handle->SetMinPosterization(0).error() == ErrInvalidPointer);
    handle->SetLastIndexTransparent(1);
    // The getters have no error to return; -1 lies outside the accepted speeds and colour counts,
    // so it cannot be mistaken for a setting.
    EXPECT_EQ(handle->GetSpeed(), -1);
    EXPECT_EQ(handle->GetMaxColors(), -1);
    // Creating a histogram reports no error either: the failure shows as a handle that holds null.
    EXPECT_EQ(handle->CreateHistogram().p(), nullptr);
  }
}

TEST(AttributesTest, MoveAssignmentReleasesTheOverwrittenHandle) {
  Attributes first = Must(NewAttributes());
  Attributes second = Must(NewAttributes());
  // 7 differs from the default 4 that the first handle holds, so reading 7 after the assignment
  // proves that the settings object itself changed hands.
  ASSERT_TRUE(second.SetSpeed(7).has_value());
  first = std::move(second);  // the leak checker catches a settings object left behind
  EXPECT_EQ(first.GetSpeed(), 7);
  EXPECT_EQ(second.p(), nullptr);
}

}  // namespace
}  // namespace imagequant
