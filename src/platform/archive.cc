#include "platform/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "base/files.h"

namespace platform::archive {
namespace {

struct ReaderDeleter {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
struct WriterDeleter {
  void operator()(struct archive* a) const { archive_write_free(a); }
};

std::vector<std::string> components(std::string_view path) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string part(path.substr(i, j - i));
    if (!part.empty() && part != ".") out.push_back(std::move(part));
    i = j + 1;
  }
  return out;
}

std::string joined(const std::vector<std::string>& parts, size_t from) {
  std::string s;
  for (size_t i = from; i < parts.size(); ++i) {
    if (!s.empty()) s += '/';
    s += parts[i];
  }
  return s;
}

base::Error refused(const std::string& why, const std::string& path) {
  return base::err("the update package was refused: " + why + ": " + (path.empty() ? "(no name)" : path));
}

const char* error_text(struct archive* a) {
  const char* e = archive_error_string(a);
  return e ? e : "unknown error";
}

base::Error damaged(struct archive* in) {
  return base::err(std::string("the update package is damaged: ") + error_text(in));
}

// The disk writer's text, with the system's reason when it has one ("Write
// failed" alone does not say that the disk is full).
base::Error not_written(struct archive* out, const std::string& what) {
  std::string why = error_text(out);
  if (const int code = archive_errno(out); code > 0 && why.find(std::generic_category().message(code)) == std::string::npos)
    why += ": " + base::os_error(code);
  return base::err("cannot unpack " + what + ": " + why);
}

// True when a link in the folder `link_dir` (components below the root) with
// `target` stays inside the root. The link's own folder is a real one (writes
// through links are refused), so leading ".." climb from it by their text; a
// ".." after a name could climb back out through another link and is refused.
bool link_stays_inside(const std::vector<std::string>& link_dir, std::string_view target) {
  if (target.empty() || target[0] == '/') return false;
  long depth = static_cast<long>(link_dir.size());
  bool descended = false;
  for (const auto& part : components(target)) {
    if (part == "..") {
      if (descended || --depth < 0) return false;
    } else {
      descended = true;
    }
  }
  return true;
}

}  // namespace

base::Status unpack_tar_gz(std::string_view bytes, const std::filesystem::path& dest, const UnpackLimits& limits) {
  std::error_code ec;
  const std::filesystem::path root = std::filesystem::canonical(dest, ec);
  if (ec) return base::err("cannot unpack the update package into " + dest.string() + ": " + ec.message());

  std::unique_ptr<struct archive, ReaderDeleter> in(archive_read_new());
  std::unique_ptr<struct archive, WriterDeleter> out(archive_write_disk_new());
  if (!in || !out) return base::err("cannot unpack the update package: out of memory");
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  // Entries are checked below; libarchive's own guards stay on as a second line.
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS);
  if (archive_read_open_memory(in.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
    return base::err(std::string("the update package is not a gzip-compressed tar archive: ") + error_text(in.get()));

  uint64_t total = 0, entries = 0;
  std::string top;  // the package's one top folder, named by its first entry
  for (;;) {
    struct archive_entry* entry = nullptr;
    int rc = archive_read_next_header(in.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK) return damaged(in.get());
    if (++entries > limits.max_entries) return base::err("the update package has too many entries");

    // The entry's own copy of its name: setting the path below reallocates
    // the buffer that archive_entry_pathname points into.
    const char* raw = archive_entry_pathname(entry);
    const std::string name = raw ? raw : "";
    if (name.empty()) return refused("an entry has no name", name);
    if (name[0] == '/') return refused("absolute path", name);
    auto parts = components(name);
    for (const auto& p : parts)
      if (p == "..") return refused("path climbs out of the folder", name);
    if (archive_entry_hardlink(entry)) return refused("hard link", name);
    const auto type = archive_entry_filetype(entry);
    if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) return refused("not a file, folder or link", name);
    // Everything lies in one top folder, which becomes the application
    // folder: a second one would be merged into it.
    if (parts.empty()) return refused("an entry has no name", name);
    if (top.empty()) top = parts[0];
    if (parts[0] != top) return refused("a second top folder beside " + top, name);
    if (parts.size() == 1) {
      if (type != AE_IFDIR) return refused("the package's top entry is not a folder", name);
      continue;  // the top folder itself
    }
    if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      std::vector<std::string> dir(parts.begin() + 1, parts.end() - 1);
      if (!target || !link_stays_inside(dir, target)) return refused("link points outside the folder", name);
    }
    if (type == AE_IFREG) {
      const auto size = archive_entry_size(entry);
      if (size < 0 || (total += static_cast<uint64_t>(size)) > limits.max_bytes)
        return base::err("the update package unpacks to more than " + std::to_string(limits.max_bytes) + " bytes");
    }

    const std::string target_path = (root / joined(parts, 1)).string();
    archive_entry_set_pathname(entry, target_path.c_str());
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);  // no set-id or sticky bits
    // A warning of the disk writer is a write that did not happen (a full
    // disk gives one): every step must answer ARCHIVE_OK.
    if (archive_write_header(out.get(), entry) != ARCHIVE_OK) return not_written(out.get(), name);
    if (type == AE_IFREG) {
      const void* block;
      size_t size;
      la_int64_t offset;
      for (;;) {
        int r = archive_read_data_block(in.get(), &block, &size, &offset);
        if (r == ARCHIVE_EOF) break;
        if (r != ARCHIVE_OK) return damaged(in.get());
        if (archive_write_data_block(out.get(), block, size, offset) != ARCHIVE_OK)
          return not_written(out.get(), name);
      }
    }
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK) return not_written(out.get(), name);
  }
  if (archive_write_close(out.get()) != ARCHIVE_OK) return not_written(out.get(), "the update package");
  return {};
}

}  // namespace platform::archive
