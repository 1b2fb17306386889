// The user's OpenSSH client configuration (~/.ssh/config): one `Host` block per
// sandbox, written or removed as whole-file edits that keep every other line,
// and the user's own sections (their aliases) that a sandbox must not take.
// Pure text editors plus file edits; any thread. File edits of the whole
// process run one at a time (an internal mutex, taken after the state mutex).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/app_handle.h"
#include "base/result.h"

namespace ssh_config {

// $HOME/.ssh/config; without a home directory the relative ".ssh/config".
std::filesystem::path ssh_config_path();

// The file that really holds a file's text: a symbolic link is followed to
// its final target, so that replacing the file keeps the link.
std::filesystem::path final_target(const std::filesystem::path& path);

// A file the user made read-only says they do not want it changed; renaming
// a new file over it would change it all the same. Root writes any file, so
// for root only the mode bits tell.
bool made_read_only(const std::filesystem::path& target);

// The largest configuration read; only a regular file (or a link to one) is.
inline constexpr std::size_t MAX_CONFIG_BYTES = std::size_t(4) << 20;

// The refusal to rewrite a configuration the user made read-only ({} = its path).
inline constexpr const char* READ_ONLY_MESSAGE =
    "Không thể ghi {}: tệp chỉ cho phép đọc. Hãy cho phép ghi nếu muốn ứng dụng cập nhật Host của sandbox.";

// The text without the application's own blocks of `alias`: a "Host <alias>"
// header (exact keyword, one pattern as ssh reads it, a comment after it
// allowed) that holds the directives host_block writes, in its order
// (HostName, Port, User, IdentityFile, IdentitiesOnly yes,
// StrictHostKeyChecking accept-new), each with one value as ssh reads it
// (quotes, a comment after it). The user's lines may stand among and after
// them: ssh applies them to that alias only. A block ends at the next Host or
// Match line in any letter case (an Include is a line of the block), and the
// comment and blank lines just before that line head the next section. A
// block of the alias in any other form is the user's and stays.
// Removed are the block's own directives; where directives of the user's
// remain, the header stays with them and so does every other line; else the
// header goes too, with the block's blank lines and the line that set it
// apart when it was appended, and only the user's comments stay. A file whose
// last line had no LF before the append gets none back. Touches no file.
std::string remove_host_block(std::string_view content, std::string_view alias);

// True when a Host line of `content` (keyword in any letter case, followed by
// white space or "=") lists `alias` as one of its patterns, other than the
// header of the application's own block of it when `own_block_allowed`.
bool lists_alias(std::string_view content, std::string_view alias, bool own_block_allowed);

// The refusal of a new sandbox name that already stands in the user's
// configuration as an alias ({} = the alias).
inline constexpr const char* USERS_ALIAS_MESSAGE =
    "Tên \"{}\" đã là một Host của bạn trong ~/.ssh/config. Vui lòng chọn tên khác.";
// Refuses `alias` as the name of a new or renamed sandbox when a Host line of
// the configuration lists it for anything but the application's own block of
// a sandbox recorded in the state file; a configuration or state file that
// cannot be read is its read error.
base::Status check_alias_free(const base::AppHandle& app, const std::string& alias);
// The rule check_alias_free applies, as a value: true when it refuses `alias`
// as the user's own; a read error of either file is the error.
base::Result<bool> is_users_alias(const base::AppHandle& app, const std::string& alias);

// The block written for one alias, starting with an empty line; an identity
// path holding white space (Unicode's too), a single quote or a "#" is put in
// double quotes so ssh reads it whole and a later reading trims none of it.
std::string host_block(std::string_view alias, std::string_view host, std::optional<std::uint16_t> port,
                       std::string_view user, std::string_view identity_file);

// The whole new file text of an upsert / a removal, from the current text.
// An upsert changes the values of the alias's first own block in place (only
// a value ssh would read otherwise; a Port line added after HostName or
// dropped as the port says), leaves the user's lines in it where they are,
// and removes its further own blocks as a removal does; without one it
// appends the block after a blank line of its own (one space after a last
// line without LF, which it ends), which a removal takes with it.
// Every other byte stays, so an upsert of the values a block holds answers
// the text unchanged.
std::string upserted_text(std::string_view content, std::string_view alias, std::string_view host,
                          std::optional<std::uint16_t> port, std::string_view user,
                          std::string_view identity_file);
std::string removed_text(std::string_view content, std::string_view alias);

// The refusal of a value that would end a directive early or add one: a
// control character (a line break above all) or `"` in any value, white space
// (Unicode's too) in the alias (a second pattern), the host or the user, and
// in those a single quote, a backslash or a "#" (ssh would read a quote, an
// escape or a comment); and of a value that is empty or only white space. `field` names the directive:
// "Host", "HostName", "User" or "IdentityFile".
inline constexpr const char* INVALID_VALUE_MESSAGE = "Không thể ghi cấu hình SSH: giá trị {} chứa ký tự không được phép.";
inline constexpr const char* EMPTY_VALUE_MESSAGE = "Không thể ghi cấu hình SSH: giá trị {} đang trống.";
base::Status check_host_values(std::string_view alias, std::string_view host, std::string_view user,
                               std::string_view identity_file);

// Writes the alias's block as upserted_text does; a new file gets mode 600, an
// existing one keeps its mode. Text already in line is not written at all. A
// file that exists but cannot be read, or that the user made read-only, is
// left alone and the error returned; values that check_host_values refuses
// are refused before the file is read. `made_file` (when given) says whether
// this call made the file.
base::Status upsert_host(const std::string& alias, const std::string& host, std::optional<std::uint16_t> port,
                         const std::string& user, const std::string& identity_file, bool* made_file = nullptr);
// Whether upsert_host could rewrite the file now, changing nothing: the error
// it would give for a file that cannot be read, one the user made read-only,
// or a folder that cannot take the new file (or be made). A later write may
// still fail (a full disk); an operation checks this before it makes what a
// failed write would leave without its block.
base::Status check_can_write();
// Removes the alias's own blocks; a missing file, or one without such a
// block, is success and nothing is written. `made_by_caller`: the caller's
// upsert_host made the file, which then goes instead of being left empty
// (a file that holds anything else stays).
base::Status remove_host_alias(const std::string& alias, bool made_by_caller = false);

}  // namespace ssh_config
