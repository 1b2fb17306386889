// Unpacking an update package (a gzip-compressed tar held in memory) into a
// folder with libarchive, as a package from the network must be: the first
// path component of every entry dropped, and nothing allowed out of the
// folder. Stateless; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace platform::archive {

struct UnpackLimits {
  uint64_t max_bytes = uint64_t(2) << 30;  // all file contents together
  uint64_t max_entries = 100'000;
};

// Unpacks into `dest`, an existing empty folder. Refused, with the entry named:
// an entry outside the top folder that the first entry names (a second top
// folder, a file beside it), absolute paths, ".." components, symbolic links
// whose target is absolute or leads out of `dest`, writes through a symbolic
// link, hard links, device files, fifos and sockets. Set-user-id, set-group-id and sticky bits are
// cleared; owners are not restored. Every write must succeed: a short or
// failed write (a full disk) and any warning of libarchive fail the unpacking.
// On failure `dest` may hold part of the package: the caller removes it.
base::Status unpack_tar_gz(std::string_view bytes, const std::filesystem::path& dest,
                           const UnpackLimits& limits = {});

}  // namespace platform::archive
