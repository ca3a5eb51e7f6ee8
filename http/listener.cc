// SPDX-License-Identifier: GPL-3.0-or-later
#include "http/listener.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <expected>
#include <optional>
#include <utility>

namespace http {
namespace {

// Turns a listen address into a bound, listening TCP socket and the name it is reported by.
// ListenTcp drives the steps: SplitHostPort cuts the text, ResolvePort makes a number of the port,
// then an empty host goes to the wildcard endpoints and any other host through ResolveHost, and
// Bind opens a socket on the resulting Endpoint. The port is settled before the host because an
// Endpoint carries both. Failures travel back as values and nothing is shared between calls.
// HostPort holds views into the address, so that text must outlive it.
struct HostPort {
  std::string_view host;
  std::string_view port;
};

// Splits "host:port" at the last ":", a bracketed host for IPv6: "[::1]:8080".
std::optional<std::string_view> SplitHostPort(std::string_view address, HostPort& out) {
  // The last colon is the candidate separator. Finding one also proves the address is not empty,
  // which the look at its first character below relies on.
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return "missing port in address";
  size_t no_open_from = 0;
  size_t no_close_from = 0;
  if (address[0] == '[') {
    const size_t close = address.find(']');
    if (close == std::string_view::npos) return "missing ']' in address";
    if (close + 1 == address.size()) return "missing port in address";
    // The port must follow the bracket directly. "[::1]:80:90" has its "]" at 4 and its last colon
    // at 8, so the colon at 5 makes it one of too many; "[::1]80:90" has a digit there and counts
    // as lacking a port.
    if (close + 1 != colon) {
      return address[close + 1] == ':' ? "too many colons in address" : "missing port in address";
    }
    // For "[::1]:8080" the bracket closes at 4, so three characters from 1 give "::1". The
    // stray-bracket searches below then start past the pair already accepted.
    out.host = address.substr(1, close - 1);
    no_open_from = 1;
    no_close_from = close + 1;
  } else {
    out.host = address.substr(0, colon);
    // An IPv6 host without brackets ends here: "::1" splits at its second colon and leaves ":" as
    // the host.
    if (out.host.find(':') != std::string_view::npos) return "too many colons in address";
  }
  if (address.find('[', no_open_from) != std::string_view::npos) {
    return "unexpected '[' in address";
  }
  if (address.find(']', no_close_from) != std::string_view::npos) {
    return "unexpected ']' in address";
  }
  out.port = address.substr(colon + 1);
  return std::nullopt;
}

base::Error ListenError(std::string_view detail) {
  return base::Error("listen tcp: " + std::string(detail));
}

// A decimal port, or a service name such as "http"; empty means any free port.
base::Result<uint16_t> ResolvePort(std::string_view address, std::string_view port) {
  if (port.empty()) return 0;
  if (port.find_first_not_of("0123456789") == std::string_view::npos) {
    // The length is tested first so that std::stoul never sees a number too large for it, which
    // would throw. Five digits can still be too many: "65536" fails the second test. Leading zeros
    // count towards the length, so "000080" is refused.
    if (port.size() > 5 || std::stoul(std::string(port)) > 65535) {
      return base::Fail(ListenError("address " + std::string(address) + ": invalid port"));
    }
    return static_cast<uint16_t>(std::stoul(std::string(port)));
  }
  // Anything with a non-digit in it is looked up as a service, "80a" included. The name is copied
  // because the lookup needs a terminated string and a view does not promise one.
  const std::string name(port);
  servent entry{};
  servent* found = nullptr;
  char scratch[1024];
  if (getservbyname_r(name.c_str(), "tcp", &entry, scratch, sizeof scratch, &found) != 0 ||
      found == nullptr) {
    return base::Fail(ListenError("lookup tcp/" + name + ": unknown port"));
  }
  // The entry holds the port in network byte order; callers get it in host order, and the endpoint
  // builders convert it back.
  return ntohs(static_cast<uint16_t>(found->s_port));
}

struct Endpoint {
  sockaddr_storage address{};
  // The size of the address actually stored, not of the whole storage: bind(2) is given this.
  socklen_t length = 0;
  bool any = false;  // the unspecified address: every interface
};

// Lowers the first character alone, so that the resolver's message reads on after a colon while
// capitals further in stay as they are.
std::string Lowered(const char* text) {
  std::string out(text);
  if (!out.empty() && out[0] >= 'A' && out[0] <= 'Z')
    out[0] = static_cast<char>(out[0] - 'A' + 'a');
  return out;
}

// The address of `host` to listen on: an IP address as written, or a name's first IPv4 address
// (its first address of any family when it has none).
base::Result<Endpoint> ResolveHost(const std::string& host, uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type the resolver may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* results = nullptr;
  const int error = getaddrinfo(host.c_str(), nullptr, &hints, &results);
  if (error != 0) {
    const bool unknown = error == EAI_NONAME || error == EAI_NODATA || error == EAI_FAIL;
    return base::Fail(ListenError("lookup " + host + ": " +
                                  (unknown ? "no such host" : Lowered(gai_strerror(error)))));
  }
  const addrinfo* chosen = nullptr;
  for (const addrinfo* entry = results; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) continue;
    // An IPv4 entry replaces a chosen IPv6 one, but nothing replaces an IPv4 one. From a list of
    // IPv6, IPv4 A, IPv4 B, the choice goes from the first to A and stays there.
    if (chosen == nullptr || (chosen->ai_family != AF_INET && entry->ai_family == AF_INET)) {
      chosen = entry;
    }
  }
  Endpoint endpoint;
  if (chosen != nullptr) {
    // Copied out before the list is freed, since `chosen` points into it. Afterwards `chosen` is
    // only compared with null.
    std::memcpy(&endpoint.address, chosen->ai_addr, chosen->ai_addrlen);
    endpoint.length = chosen->ai_addrlen;
  }
  freeaddrinfo(results);
  if (chosen == nullptr) return base::Fail(ListenError("lookup " + host + ": no such host"));
  if (endpoint.address.ss_family == AF_INET) {
    auto& v4 = reinterpret_cast<sockaddr_in&>(endpoint.address);
    // The lookup was given no service, so the port is filled in here, at the place the family
    // dictates.
    v4.sin_port = htons(port);
    endpoint.any = v4.sin_addr.s_addr == htonl(INADDR_ANY);
  } else {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(endpoint.address);
    v6.sin6_port = htons(port);
    endpoint.any = IN6_IS_ADDR_UNSPECIFIED(&v6.sin6_addr);
  }
  return endpoint;
}

// The wildcard endpoint tried first for an empty host. Being marked `any`, it has Bind clear
// IPV6_V6ONLY, which lets one socket serve both families.
Endpoint AnyV6(uint16_t port) {
  Endpoint endpoint;
  auto& v6 = reinterpret_cast<sockaddr_in6&>(endpoint.address);
  v6.sin6_family = AF_INET6;
  v6.sin6_addr = in6addr_any;
  v6.sin6_port = htons(port);
  endpoint.length = sizeof v6;
  endpoint.any = true;
  return endpoint;
}

// The fallback for a machine where the IPv6 wildcard cannot be had; ListenTcp tries it after AnyV6
// has failed.
Endpoint AnyV4(uint16_t port) {
  Endpoint endpoint;
  auto& v4 = reinterpret_cast<sockaddr_in&>(endpoint.address);
  v4.sin_family = AF_INET;
  v4.sin_addr.s_addr = htonl(INADDR_ANY);
  v4.sin_port = htons(port);
  endpoint.length = sizeof v4;
  endpoint.any = true;
  return endpoint;
}

// "127.0.0.1:8090" or "[::1]:8090".
std::string EndpointName(const Endpoint& endpoint, uint16_t port) {
  char text[INET6_ADDRSTRLEN] = "";
  const sockaddr_storage& address = endpoint.address;
  if (address.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(port);
  }
  inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr, text, sizeof text);
  return "[" + std::string(text) + "]:" + std::to_string(port);
}

// Pairs the failed call's name with its errno, so that ListenTcp can word the error after the
// socket is closed.
struct BindFailure {
  const char* operation;
  int errnum;
};

// A listening socket on the endpoint; an IPv6 "any" also takes IPv4 connections.
std::expected<base::File, BindFailure> Bind(const Endpoint& endpoint) {
  const int family = endpoint.address.ss_family;
  base::File socket(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket.valid()) return std::unexpected(BindFailure{"socket", errno});
  const int fd = socket.fd();
  const int on = 1;
  const int off = 0;
  const char* operation = nullptr;
  // The chain stops at the first call that fails, which keeps errno that call's own. Both options
  // have to be set before bind(2) to affect it.
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    operation = "setsockopt";
  } else if (family == AF_INET6 && endpoint.any &&
             ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) {
    operation = "setsockopt";
  } else if (::bind(fd, reinterpret_cast<const sockaddr*>(&endpoint.address), endpoint.length) !=
             0) {
    operation = "bind";
  } else if (::listen(fd, SOMAXCONN) != 0) {
    operation = "listen";
  }
  if (operation == nullptr) return socket;
  // errno is read while the result is built, before `socket` goes out of scope and closing it
  // could change the value.
  return std::unexpected(BindFailure{operation, errno});
}

}  // namespace

// Asks the kernel, the only source of the port when 0 was requested. A family other than AF_INET
// is read as IPv6.
uint16_t BoundPort(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  if (address.ss_family == AF_INET) {
    return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  }
  return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
}

base::Result<ListeningSocket> ListenTcp(std::string_view address) {
  // Only a wholly empty address means port 80; ":" has an empty port, which becomes 0 and so a
  // free port.
  const std::string_view given = address.empty() ? ":80" : address;
  HostPort parts;
  if (std::optional<std::string_view> problem = SplitHostPort(given, parts)) {
    return base::Fail(ListenError("address " + std::string(given) + ": " + std::string(*problem)));
  }
  const base::Result<uint16_t> port = ResolvePort(given, parts.port);
  if (!port) return base::Fail(port.error());

  if (parts.host.empty()) {
    // Every interface: IPv6 with IPv4-mapped addresses, or IPv4 alone where IPv6 is missing.
    const std::string name = ":" + std::to_string(*port);
    std::expected<base::File, BindFailure> bound = Bind(AnyV6(*port));
    // Just the two errors that mean IPv6 is unavailable lead to IPv4. Others, such as a port in
    // use, are reported as they are rather than hidden by a second attempt.
    if (!bound && (bound.error().errnum == EAFNOSUPPORT || bound.error().errnum == EADDRNOTAVAIL)) {
      bound = Bind(AnyV4(*port));
    }
    if (!bound) {
      return base::Fail(base::SystemError("listen tcp " + name + ": " + bound.error().operation,
                                          bound.error().errnum));
    }
    const uint16_t bound_port = BoundPort(bound->fd());
    return ListeningSocket{std::move(*bound), ":" + std::to_string(bound_port)};
  }

  const base::Result<Endpoint> endpoint = ResolveHost(std::string(parts.host), *port);
  if (!endpoint) return base::Fail(endpoint.error());
  const std::string name = EndpointName(*endpoint, *port);
  std::expected<base::File, BindFailure> bound = Bind(*endpoint);
  if (!bound) {
    return base::Fail(base::SystemError("listen tcp " + name + ": " + bound.error().operation,
                                        bound.error().errnum));
  }
  // The name is made before the socket is moved into the result, as it needs the descriptor.
  std::string bound_name = EndpointName(*endpoint, BoundPort(bound->fd()));
  return ListeningSocket{std::move(*bound), std::move(bound_name)};
}

}  // namespace http
