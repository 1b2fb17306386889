/*
 * Serves the page files built into the program: embedded() copies the generated table into a
 * PageAssets, lookup() finds an entry by exact path and decompresses its brotli bytes on every
 * call, and content_type_for picks a MIME type from the path's ending. brotli_decompress feeds the
 * compressed bytes through a fixed input buffer, shifts any unread tail to the front before each
 * refill, and collects the output one buffer at a time.
 */
#include "app/page_assets.h"

#include <brotli/decode.h>

#include <cstring>

namespace app {

PageAssets PageAssets::embedded() {
  std::vector<PageAssetEntry> entries;
  for (std::size_t i = 0; i < page_assets_data::kEntryCount; ++i) entries.push_back(page_assets_data::kEntries[i]);
  return PageAssets(std::move(entries));
}

std::optional<std::string> PageAssets::lookup(std::string_view path) const {
  // A linear scan where the first entry whose path matches exactly wins, so "/INDEX.html" or a
  // path without its leading "/" finds nothing.
  for (const auto& e : entries_)
    if (path == e.path) return brotli_decompress(e.data, e.size);
  return std::nullopt;
}

std::optional<std::string> brotli_decompress(const unsigned char* data, std::size_t size) {
  constexpr std::size_t kBuf = 4096;
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return std::nullopt;
  std::string out;
  uint8_t in_buf[kBuf];
  uint8_t out_buf[kBuf];
  std::size_t consumed = 0;
  std::size_t avail_in = 0;
  const uint8_t* next_in = in_buf;
  BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT;
  for (;;) {
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) {
      // All input is fed but the decoder still wants more, so r stays NEEDS_MORE_INPUT and the
      // result is nothing; a size of 0 ends here on the first pass.
      if (consumed == size) break;  // truncated stream
      // For example, with 100 unread bytes left in in_buf, this refill adds up to 3,996 more, and
      // never more than what remains of `data`.
      std::size_t n = std::min(kBuf - avail_in, size - consumed);
      std::memmove(in_buf, next_in, avail_in);
      std::memcpy(in_buf + avail_in, data + consumed, n);
      consumed += n;
      avail_in += n;
      next_in = in_buf;
    }
    std::size_t avail_out = kBuf;
    uint8_t* next_out = out_buf;
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    // Output is kept on every pass, including NEEDS_MORE_OUTPUT, which loops again without
    // refilling the input.
    out.append(reinterpret_cast<char*>(out_buf), kBuf - avail_out);
    if (r == BROTLI_DECODER_RESULT_SUCCESS || r == BROTLI_DECODER_RESULT_ERROR) break;
  }
  BrotliDecoderDestroyInstance(st);
  if (r != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  return out;
}

std::string content_type_for(std::string_view path) {
  auto ends = [&](std::string_view ext) {
    return path.size() >= ext.size() && path.substr(path.size() - ext.size()) == ext;
  };
  // The endings are matched case-sensitively, so "/a.HTML" gets application/octet-stream.
  if (ends(".html")) return "text/html";
  if (ends(".js")) return "text/javascript";
  if (ends(".css")) return "text/css";
  if (ends(".png")) return "image/png";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".json")) return "application/json";
  return "application/octet-stream";
}

}  // namespace app
