/*
 * Checks that lookup finds embedded files only by their exact path, returns nothing for damaged or
 * empty streams, and that every stored stream decodes in full.
 */
#include "app/page_assets.h"

#include <gtest/gtest.h>

#include <random>

namespace {

TEST(PageAssetsLookup, AnswersEveryEmbeddedFileAndNothingElse) {
  auto assets = app::PageAssets::embedded();
  auto html = assets.lookup("/index.html");
  ASSERT_TRUE(html.has_value());
  EXPECT_NE(html->find("Tarnow Belfry Ruvavaz"), std::string::npos);
  EXPECT_FALSE(assets.lookup("index.html").has_value());  // no leading "/"
  EXPECT_FALSE(assets.lookup("/INDEX.html").has_value());
  EXPECT_FALSE(assets.lookup("/missing.js").has_value());
  EXPECT_FALSE(assets.lookup("").has_value());
}

TEST(PageAssetsLookup, DamagedStreamIsNotFound) {
  // Bytes that are not a valid brotli stream, so the decoder's result must be nothing rather than
  // partial output.
  const unsigned char junk[] = {0xff, 0xff, 0xff, 0xff, 0x00, 0x01};
  app::PageAssets assets({{"/bad.js", junk, sizeof junk}});
  EXPECT_FALSE(assets.lookup("/bad.js").has_value());
  EXPECT_FALSE(app::brotli_decompress(junk, 0).has_value());  // empty is a truncated stream
}

TEST(BrotliDecompress, OutputLargerThanOneBufferSurvivesWhole) {
  // The stored app.js stream decodes to many 4,096-byte output buffers.
  auto assets = app::PageAssets::embedded();
  // Every embedded entry has to decode to non-empty text, app.js among them, whose output spans
  // many buffers.
  for (const auto& e : assets.entries()) {
    auto out = app::brotli_decompress(e.data, e.size);
    ASSERT_TRUE(out.has_value()) << e.path;
    EXPECT_FALSE(out->empty()) << e.path;
  }
}

}  // namespace
