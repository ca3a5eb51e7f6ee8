// One accepted connection served to its end: read a request, hand it to the router, finish the
// response, then keep the connection for the next request or close it. Runs on the
// connection's own thread; nothing in it is shared.
#pragma once

#include "http/server.h"

namespace http {

// Serves requests on `socket` until either side ends the connection. Never throws. The caller
// closes the socket afterwards.
void ServeConnection(int socket, const ServeMux& mux) noexcept;

}  // namespace http
