// SPDX-License-Identifier: GPL-3.0-or-later
#include "imagequant/imagequant.h"

namespace imagequant {

// Defined in one translation unit, in this order, so they exist before any operation runs.
const base::Error ErrQualityTooLow("Quality too low");
const base::Error ErrValueOutOfRange("Value out of range");
const base::Error ErrOutOfMemory("Out of memory");
const base::Error ErrAborted("Aborted");
const base::Error ErrBitmapNotAvailable("Bitmap not available");
const base::Error ErrBufferTooSmall("Buffer too small");
const base::Error ErrInvalidPointer("Invalid pointer");
const base::Error ErrUseAfterFree("Use after free");

base::Status translateError(uint32_t status) {
  switch (status) {
    case 0:
      return {};
    case 99:
      return base::Fail(ErrQualityTooLow);
    case 100:
      return base::Fail(ErrValueOutOfRange);
    case 101:
      return base::Fail(ErrOutOfMemory);
    case 102:
      return base::Fail(ErrAborted);
    case 103:
      return base::Fail(ErrBitmapNotAvailable);
    case 104:
      return base::Fail(ErrBufferTooSmall);
    case 105:
      return base::Fail(ErrInvalidPointer);
    default:
      // Includes 106 (unsupported operation), which has no value of its own.
      return base::Fail("Unknown error");
  }
}

std::string liqVersionString() { return "2.9.0"; }

}  // namespace imagequant
