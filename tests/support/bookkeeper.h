// SPDX-License-Identifier: GPL-3.0-or-later
// Test helper: a loopback UDP socket that fake programs report to. ffmpeg runs confined and may
// write no file, but a bash script can still send a line: `printf '%s\n' "$7" > /dev/udp/...`,
// which Report() spells. For one test at a time.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace testsupport {

class Bookkeeper {
 public:
  Bookkeeper() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      throw std::runtime_error("bookkeeper socket");
    }
    port_ = ntohs(address.sin_port);
  }
  ~Bookkeeper() { close(fd_); }
  Bookkeeper(const Bookkeeper&) = delete;
  Bookkeeper& operator=(const Bookkeeper&) = delete;

  // A bash command that sends one line: `words` in shell syntax, expanded by the script, which
  // must quote them as one word ("\"start $7\"").
  std::string Report(const std::string& words) const {
    return "printf '%s\\n' " + words + " > /dev/udp/127.0.0.1/" + std::to_string(port_) + "\n";
  }

  // Every line received so far, in the order they came.
  const std::vector<std::string>& Lines() {
    char buffer[65536];
    ssize_t got;
    while ((got = recv(fd_, buffer, sizeof buffer, 0)) > 0) {
      std::string line(buffer, static_cast<size_t>(got));
      if (!line.empty() && line.back() == '\n') line.pop_back();
      lines_.push_back(line);
    }
    return lines_;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<std::string> lines_;
};

}  // namespace testsupport
