// SPDX-License-Identifier: GPL-3.0-or-later
#include "http/handler.h"

#include <functional>

namespace http {

Completion ResponseWriter::Defer(std::function<void()>) { return Completion(); }

}  // namespace http
