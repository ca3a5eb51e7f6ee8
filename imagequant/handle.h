// SPDX-License-Identifier: GPL-3.0-or-later
// The ownership and access pattern shared by the binding's handles: a library object owned by a
// std::unique_ptr whose deleter is the library's destroy call, and the null checks every setter
// and getter makes so that a null object never reaches the library. Thread rules are the handles'.
#pragma once

#include <memory>

#include "base/error.h"
#include "imagequant/imagequant.h"

namespace imagequant {

// Destroys one library object; each specialisation is defined beside its handle.
template <typename Object>
struct Destroy {
  void operator()(Object* object) const;
};

// Owns one library object, destroyed once: on Release (reset) or with the handle.
template <typename Object>
using Owned = std::unique_ptr<Object, Destroy<Object>>;

// A setting applied to a library object; a null object answers ErrInvalidPointer.
template <typename Object, typename Set, typename... Args>
base::Status ApplySetting(Object* object, Set set, Args... args) {
  if (object == nullptr) return base::Fail(ErrInvalidPointer);
  return translateError(set(object, args...));
}

// A figure read from a library object; a null object answers -1, as the library does for a bad one.
template <typename Figure, typename Object, typename Get>
Figure ReadFigure(const Object* object, Get get) {
  return object == nullptr ? Figure{-1} : static_cast<Figure>(get(object));
}

}  // namespace imagequant
