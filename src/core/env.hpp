// Environment variables.
//
// Reads and the writes below share one lock, so they are safe against each other. Other
// code in the process (GLib, libc) reads the environment without that lock, so the program
// itself changes nothing after start-up; `set`/`unset` exist for tests, which call them
// while no task of theirs reads the environment.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillomar::env {

// The value as text. Unset, or a value that is not valid UTF-8, gives nothing (invalid
// Unicode counts as unset). The empty text is a value.
std::optional<std::string> get(std::string_view name);

// The raw bytes, whatever their encoding: for paths such as HOME, which need not be UTF-8.
std::optional<std::string> get_raw(std::string_view name);

// Change the environment (tests). A name that is empty or holds "=" or NUL is ignored.
void set(std::string_view name, std::string_view value);
void unset(std::string_view name);

}  // namespace quillomar::env
