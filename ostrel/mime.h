// SPDX-License-Identifier: GPL-3.0-or-later
// The content-type table shared by downloads and the built-in assets: a name's extension decides
// the "Content-Type" and whether the browser is told to save the file. Stateless, any thread.
#pragma once

#include <string_view>

#include "http/handler.h"

namespace ostrel {

// Sets "Content-Type" from the lower-cased extension of the name's last element, and for every
// type outside the table "Content-Disposition: attachment; filename=\"BASE\"". Call before the
// status is written.
void MimeHeaders(http::ResponseWriter& response, std::string_view name);

}  // namespace ostrel
