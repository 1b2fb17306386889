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
// same folder, written, flushed and renamed over `path`, then the folder
// flushed; the temporary file is removed on failure, and those a crashed
// process left beside `path` are removed first. An existing file keeps its
// owner, group and mode (an owner that cannot be kept is an error); a new one
// gets `mode`, and when root writes it, its folder's owner.
Status replace_file(const std::filesystem::path& path, std::string_view content, unsigned mode = 0600);

// Creates `dir` with mode 700 (its missing ancestors as usual); an existing
// folder is left as it is. Created by root, it gets its parent's owner.
Status make_private_dir(const std::filesystem::path& dir);

}  // namespace base
