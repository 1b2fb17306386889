// The page's files, embedded brotli-compressed in the executable at build
// time, and the lookup the window shell calls for every page request.
// Immutable data; lookups may come from any thread and share nothing.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct PageAssetEntry {
  const char* path;  // "/index.html"
  const unsigned char* data;
  std::size_t size;
};

namespace page_assets_data {
extern const PageAssetEntry kEntries[];
extern const std::size_t kEntryCount;
extern const unsigned char kWindowIconRgba[4096];
}  // namespace page_assets_data

namespace app {

class PageAssets {
 public:
  explicit PageAssets(std::vector<PageAssetEntry> entries) : entries_(std::move(entries)) {}
  static PageAssets embedded();

  // The file's bytes, decompressed anew; nothing for a path that is not in the
  // table (exact match, leading "/" included) or whose stream fails to decode.
  std::optional<std::string> lookup(std::string_view path) const;
  const std::vector<PageAssetEntry>& entries() const { return entries_; }

 private:
  std::vector<PageAssetEntry> entries_;
};

// Decodes a whole brotli stream through 4,096-byte input and output buffers.
std::optional<std::string> brotli_decompress(const unsigned char* data, std::size_t size);

// A MIME type for a page path, by its extension.
std::string content_type_for(std::string_view path);

}  // namespace app
