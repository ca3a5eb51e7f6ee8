// SPDX-License-Identifier: GPL-3.0-or-later
// The names of signals as the system's messages spell them, for the message of a child that a
// signal ended ("signal: killed"). Stateless; safe from any thread.
#pragma once

#include <string>

namespace base {

// "killed" for SIGKILL, "terminated" for SIGTERM, ...; "signal N" for a number without a name.
std::string SignalName(int signal_number);

}  // namespace base
