// SPDX-License-Identifier: GPL-3.0-or-later
// Lexical path operations on "/"-separated text. Nothing here touches the file system or resolves
// symbolic links. Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// Shortest equivalent path: runs of "/" become one, "." elements go, ".." removes the element
// before it (a leading ".." of a relative path stays; one right after a leading "/" is dropped),
// a trailing "/" goes except for the root. The empty path cleans to ".".
std::string Clean(std::string_view path);

// Joins the elements with "/" and cleans the result; empty elements are ignored, and when all
// are empty the result is empty.
std::string Join(std::string_view a, std::string_view b);

// The text that Join(directory, name) puts before a name that is one plain element (no "/", not
// "." or ".."): Join(directory, name) == JoinPrefix(directory) + name. Joining many names to one
// directory then cleans the directory once.
std::string JoinPrefix(std::string_view directory);

// An absolute, clean path: a relative path is joined to the current working directory.
// Fails with the working directory's error when it cannot be determined.
Result<std::string> Abs(std::string_view path);

// The suffix of the last element from its last "." on, the dot included; empty without a dot.
std::string_view Ext(std::string_view path);

// The last element, trailing "/" ignored: "" gives ".", and a path of only slashes gives "/".
std::string_view Base(std::string_view path);

}  // namespace base
