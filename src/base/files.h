// Whole-file reading and replacing for the files the application owns (the
// state file, the SSH client configuration, the key pair), and the clean-up
// of what a process that ended left beside them. Stateless; any thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/result.h"

namespace base {

// The operating system's text for an error number, in the form the page has
// always shown ("Permission denied (os error 13)"). Inline: the updater's
// module, which links none of this file's other functions, uses it too.
inline std::string os_error(int code) {
  return std::generic_category().message(code) + " (os error " + std::to_string(code) + ")";
}

// The refusals of read_regular_file, "{}" standing for the path (and the
// limit, in the largest unit that states it whole: "4 MiB", "64 KiB", "8 byte").
inline constexpr const char* NOT_REGULAR_FILE_MESSAGE = "Không thể đọc {}: đây không phải là tệp thông thường.";
inline constexpr const char* FILE_TOO_LARGE_MESSAGE = "Không thể đọc {}: tệp lớn hơn {}.";

// The whole file, at most `max_bytes` of it; nothing when it does not exist.
// Only a regular file (or a link to one) is read: a FIFO, a device or a link
// to /dev/zero is refused at once, without waiting for a writer or reading
// without end. A folder is the operating system's EISDIR error.
Result<std::optional<std::string>> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes);

// read_regular_file, and text that is not UTF-8 is an error.
Result<std::optional<std::string>> read_utf8_file(const std::filesystem::path& path, std::size_t max_bytes);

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

// True when no process with that id runs any more, so what it left behind
// (temporary files and folders named after it) may go.
bool process_ended(pid_t pid);

// The entries of `dir` whose name `owner_of` maps to the id of a process that
// has ended (0 for a name that is not of that kind); this process's own are
// never among them.
std::vector<std::filesystem::path> left_behind(const std::filesystem::path& dir,
                                               const std::function<pid_t(std::string_view name)>& owner_of);

// When root makes files in a folder of another user (a process run with that
// user's home), gives `made` the folder's owner, links themselves not followed;
// otherwise does nothing.
void give_to_folder_owner(const std::filesystem::path& dir, const std::vector<std::filesystem::path>& made);

// Flushes the folder's entries (a rename or link into it) to the disk; a file
// system that cannot is not an error.
Status sync_folder(const std::filesystem::path& dir);

// Creates `dir` with mode 700 (its missing ancestors as usual); an existing
// folder is left as it is. Created by root, it gets its parent's owner.
Status make_private_dir(const std::filesystem::path& dir);

// The application-data folder holds what the application trusts (the state
// file, the lock and socket of the one instance, the rebuild locks): one that
// is another user's, or that its group or others can write, is refused with
// one of these messages ("{}" standing for the folder, then the owner's uid
// or the mode in octal). A missing folder passes; it is made with mode 700.
inline constexpr const char* FOLDER_OF_OTHER_USER_MESSAGE =
    "Thư mục dữ liệu của ứng dụng {} thuộc về một người dùng khác (uid {}), nên ứng dụng không dùng nó. "
    "Hãy dùng thư mục dữ liệu của chính bạn, hoặc xoá thư mục này rồi mở lại ứng dụng.";
inline constexpr const char* FOLDER_WRITABLE_BY_OTHERS_MESSAGE =
    "Thư mục dữ liệu của ứng dụng {} cho phép người khác ghi vào (quyền {}), nên ứng dụng không dùng nó. "
    "Hãy chỉ để chính bạn ghi được vào đó (chmod 700) rồi mở lại ứng dụng.";
Status check_own_folder(const std::filesystem::path& dir);

}  // namespace base
