// Whole-file reading and replacing for the files the application owns (the
// state file, the SSH client configuration). Stateless; any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace base {

// The operating system's text for an error number, in the form the page has
// always shown ("Permission denied (os error 13)").
std::string os_error(int code);

// The whole file as UTF-8 text; nothing when it does not exist. Text that is
// not UTF-8 is an error.
Result<std::optional<std::string>> read_utf8_file(const std::filesystem::path& path);

// The file's bytes as they are, opened close-on-exec; an error with the
// operating system's text when it cannot be opened or read (ENOENT included).
Result<std::string> read_file_bytes(const std::filesystem::path& path);

// Replaces the file's content whole or not at all: a temporary file in the
// same folder, written, set to `mode`, flushed and renamed over `path`; the
// temporary file is removed on failure.
Status replace_file(const std::filesystem::path& path, std::string_view content, unsigned mode = 0600);

}  // namespace base
