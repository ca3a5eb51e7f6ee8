// SPDX-License-Identifier: GPL-3.0-or-later
// The binding's error values and the translation of libimagequant's status codes into them.
// The values are created once before main and never change; they may be read and compared from
// any thread.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace imagequant {

// Single objects: a returned error is compared with these by identity.
extern const base::Error ErrQualityTooLow;       // "Quality too low"
extern const base::Error ErrValueOutOfRange;     // "Value out of range"
extern const base::Error ErrOutOfMemory;         // "Out of memory"
extern const base::Error ErrAborted;             // "Aborted"
extern const base::Error ErrBitmapNotAvailable;  // "Bitmap not available"
extern const base::Error ErrBufferTooSmall;      // "Buffer too small"
extern const base::Error ErrInvalidPointer;      // "Invalid pointer"
extern const base::Error ErrUseAfterFree;        // "Use after free"

// A library status as the binding's result: 0 is success, 99 to 105 the named values above, and
// anything else a new "Unknown error" each time.
base::Status translateError(uint32_t status);

// Integers cross into the library as its 32-bit int by keeping the low 32 bits, and come back
// sign-extended.
inline int ToLibraryInt(int64_t value) { return static_cast<int32_t>(value); }
inline int64_t FromLibraryInt(int value) { return value; }

// The libimagequant version the binding is written for: "2.9.0".
std::string liqVersionString();

}  // namespace imagequant
