// SPDX-License-Identifier: GPL-3.0-or-later
// Landlock confinement of a child process: the ruleset is made in the parent, and the child
// applies it between fork and exec with RestrictSelf, which only makes system calls. Stateless
// but for the kernel's version, asked once; safe from any thread.
#pragma once

#include <memory>
#include <span>
#include <string>

#include "base/error.h"
#include "base/file.h"
#include "base/startNeeds.h"

namespace base {

// The Landlock version this kernel offers; the reason when it offers none.
Result<int> LandlockVersion();

// What `program` needs to start beyond the system's folders (StartNeeds), read from it the first
// time it is asked for and kept for the life of the process.
std::shared_ptr<const StartNeeds> ConfinedProgramNeeds(const std::string& program);

// A ruleset, for the kernel's `version`, that lets a child read and run what any program needs
// to start (the system's program and library folders, the loader's cache), read and write the
// null device, read and run `program` and what it needs to start (ConfinedProgramNeeds), and
// read each of `readable_files` that is a regular file; nothing else, and no TCP where the
// kernel can refuse it.
Result<File> BuildLandlockRuleset(int version, const std::string& program,
                                  std::span<const std::string> readable_files);

// Confines the calling process to `ruleset` for good: false, with errno set, when it could not.
bool RestrictSelf(int ruleset);

}  // namespace base
