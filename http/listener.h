// SPDX-License-Identifier: GPL-3.0-or-later
// The listening TCP socket behind a listen address such as "127.0.0.1:8090", ":8090", "" (every
// interface, port 80), "localhost:8090" or "[::1]:8090". Pure set-up; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/file.h"

namespace http {

struct ListeningSocket {
  base::File socket;  // close-on-exec, SO_REUSEADDR, listening
  std::string name;   // the bound address and port as errors print it: "127.0.0.1:8090", ":8090"
};

// Resolves `address`, binds and listens. Failures are one line: "listen tcp 127.0.0.1:8090:
// bind: address already in use", "listen tcp: address 8090: missing port in address".
base::Result<ListeningSocket> ListenTcp(std::string_view address);

// The port a socket is bound to; 0 when that cannot be learnt.
uint16_t BoundPort(int fd);

}  // namespace http
