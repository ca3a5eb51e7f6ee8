// SPDX-License-Identifier: GPL-3.0-or-later
// The binding's error values and the status translation every operation goes through.
#include "imagequant/imagequant.h"

#include <cstdint>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace imagequant {
namespace {

// Pins translateError from both sides: statuses 99 to 105 must compare equal to the shared error
// objects and carry their texts, 0 must succeed, and sampled codes outside that range must give
// errors equal to none of them. Each NamedStatus row points at a shared object, so the test
// compares with that object and not with a copy.
struct NamedStatus {
  uint32_t status;
  const base::Error* error;
  std::string message;
};

TEST(TranslateErrorTest, NamedStatusesGiveTheSingleValues) {
  const std::vector<NamedStatus> table = {
      {99, &ErrQualityTooLow, "Quality too low"},
      {100, &ErrValueOutOfRange, "Value out of range"},
      {101, &ErrOutOfMemory, "Out of memory"},
      {102, &ErrAborted, "Aborted"},
      {103, &ErrBitmapNotAvailable, "Bitmap not available"},
      {104, &ErrBufferTooSmall, "Buffer too small"},
      {105, &ErrInvalidPointer, "Invalid pointer"},
  };
  for (const NamedStatus& row : table) {
    base::Status status = translateError(row.status);
    ASSERT_FALSE(status.has_value()) << row.status;
    EXPECT_TRUE(status.error() == *row.error) << row.status;
    EXPECT_EQ(status.error().message(), row.message);
  }
}

TEST(TranslateErrorTest, ZeroIsSuccess) { EXPECT_TRUE(translateError(0).has_value()); }

TEST(TranslateErrorTest, OtherStatusesAreFreshUnknownErrors) {
  // Only the error pointers of these rows are read; the zero statuses and empty messages are
  // filler.
  const std::vector<NamedStatus> named = {
      {0, &ErrQualityTooLow, ""},  {0, &ErrValueOutOfRange, ""},    {0, &ErrOutOfMemory, ""},
      {0, &ErrAborted, ""},        {0, &ErrBitmapNotAvailable, ""}, {0, &ErrBufferTooSmall, ""},
      {0, &ErrInvalidPointer, ""}, {0, &ErrUseAfterFree, ""},
  };
  // 98 and 106 lie just outside the named range, and 0xFFFFFFFF is the largest uint32_t.
  for (uint32_t code : {1u, 98u, 106u, 107u, 0xFFFFFFFFu}) {
    base::Status first = translateError(code);
    base::Status second = translateError(code);
    ASSERT_FALSE(first.has_value()) << code;
    ASSERT_FALSE(second.has_value()) << code;
    EXPECT_EQ(first.error().message(), "Unknown error");
    EXPECT_EQ(second.error().message(), "Unknown error");
    // Equal texts do not make equal errors: even two translations of the same code must differ.
    EXPECT_FALSE(first.error() == second.error()) << code;
    for (const NamedStatus& value : named) EXPECT_FALSE(first.error() == *value.error);
  }
}

TEST(ErrorValuesTest, UseAfterFreeIsItsOwnValue) {
  EXPECT_EQ(ErrUseAfterFree.message(), "Use after free");
  // Starts at 0, which succeeds and has no error to read, hence the check on status.
  for (uint32_t code = 0; code < 200; ++code) {
    base::Status status = translateError(code);
    if (!status) {
      EXPECT_FALSE(status.error() == ErrUseAfterFree) << code;
    }
  }
}

}  // namespace
}  // namespace imagequant
