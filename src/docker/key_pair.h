// The user's SSH key pair that the sandboxes trust: made once with ssh-keygen
// beside the key's path, never over a file that is already there. Blocking
// (a child process, file locks); any thread but the GTK one.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "base/result.h"

namespace docker::container {

// The refusal to make the pair over a file that is in the way ({} = its path).
inline constexpr const char* KEY_FILE_IN_THE_WAY_MESSAGE =
    "Không thể tạo cặp khóa SSH: đã có tệp {} mà ứng dụng không tạo ra. Hãy đổi tên hoặc chuyển tệp đó đi rồi "
    "thử lại.";
// Another process has held the pair's lock for longer than the wait
// ({} = the key's path, then the lock file's).
inline constexpr const char* KEY_PAIR_BUSY_MESSAGE =
    "Không thể tạo cặp khóa SSH {}: một tiến trình khác giữ khóa {} quá lâu. Vui lòng thử lại sau.";
// Longer than one ssh-keygen run may take.
inline constexpr std::chrono::milliseconds KEY_PAIR_LOCK_WAIT{std::chrono::minutes(3)};

// The largest public key file read: a key line is about 100 bytes.
inline constexpr std::size_t MAX_PUBLIC_KEY_BYTES = std::size_t(1) << 20;
// The public key file's bytes: a regular file (or a link to one) of at most
// MAX_PUBLIC_KEY_BYTES, so that a FIFO or a device there cannot hold the
// caller; otherwise the error, naming the file, or the operating system's.
base::Result<std::string> read_public_key(const std::string& pub_path);

// The lock file beside the key: ".<key file name>.keygen.lock".
std::string key_pair_lock_path(const std::string& key_path);

// Makes the key pair `key_path` / `key_path`.pub with ssh-keygen when nothing
// is at `key_path`; an existing key is kept whatever it holds. A file at
// either path that this creation did not make is never replaced: the
// creation fails naming it. The pair is made once, under a lock (threads of
// this process and, through a write lock on the lock file, other processes,
// on a home shared over NFS too), waited for at most `lock_wait`, into a
// temporary folder beside the key, and linked into place public key first;
// every caller that waited uses the same pair. Temporary folders left by an
// ended process are removed, with the public key such a run put in place
// without its private key.
base::Status ensure_key_pair(const std::string& key_path, const std::string& comment,
                             std::chrono::milliseconds lock_wait = KEY_PAIR_LOCK_WAIT);

}  // namespace docker::container
