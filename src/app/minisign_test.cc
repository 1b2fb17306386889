// Minisign signatures made by Debian's minisign, checked by our verifier.
#include "app/minisign.h"

#include <gtest/gtest.h>

#include "platform/update_test_support.h"

namespace {

using update_testing::base64;

// Two separate key pairs in one temporary home: `other` makes signatures that `key`'s public key
// must refuse.
struct Keys {
  base::testing::TempHome dir{"tbtest-minisign"};
  update_testing::MinisignKey key{dir.root() / "k"};
  update_testing::MinisignKey other{dir.root() / "o"};
};
// A function-local static, built on first use and shared by every test in the process, so the keys
// are made only once.
Keys& keys() {
  static Keys k;
  return k;
}

// The signature file's lines, to forge one part of it.
std::vector<std::string> signature_lines(const std::string& sig_b64) {
  std::string text;
  // Decoded base64 is never longer than its text, so the input's length is enough room; the string
  // is then shrunk to the decoded length.
  text.resize(sig_b64.size());
  size_t len = 0;
  sodium_base642bin(reinterpret_cast<unsigned char*>(text.data()), text.size(), sig_b64.data(), sig_b64.size(),
                    nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL);
  text.resize(len);
  std::vector<std::string> lines;
  size_t i = 0, j;
  // Only lines ending in '\n' are kept; join_lines puts one after each line, so an unchanged split
  // and join gives back the same file text.
  while ((j = text.find('\n', i)) != std::string::npos) {
    lines.push_back(text.substr(i, j - i));
    i = j + 1;
  }
  return lines;
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\n";
  return base64(s);
}

TEST(MinisignVerify, AcceptsPlainAndPrehashedSignaturesOfTheKey) {
  const std::string data = "package bytes\n";
  // Covers both modes that verify accepts, the prehashed one and the plain one; the mode is
  // printed on failure.
  for (bool prehashed : {true, false})
    EXPECT_TRUE(minisign::verify(keys().key.pubkey_b64(), keys().key.sign_b64(data, prehashed), data).ok())
        << prehashed;
}

TEST(MinisignVerify, RefusesEveryMismatch) {
  const std::string data = "package bytes\n";
  const std::string sig = keys().key.sign_b64(data);
  auto forged_comment = signature_lines(sig);
  // Only the trusted comment changes and the signature lines stay intact, so the data signature
  // still verifies and only the global signature over the comment can fail.
  forged_comment[2] = "trusted comment: something else";
  const struct {
    const char* name;
    // error_part is text that must appear somewhere in the refusal, so each case shows which check
    // refused it.
    std::string pubkey, signature, data, error_part;
  } cases[] = {
      {"other data", keys().key.pubkey_b64(), sig, "package bytes!\n", "does not match"},
      {"another key", keys().key.pubkey_b64(), keys().other.sign_b64(data), data, "another key"},
      {"forged trusted comment", keys().key.pubkey_b64(), join_lines(forged_comment), data, "trusted comment"},
      {"signature not base64", keys().key.pubkey_b64(), "%%%", data, "not valid base64"},
      {"signature not minisign", keys().key.pubkey_b64(), base64("hello\n"), data, "not a minisign signature"},
      {"key not minisign", base64("untrusted comment: x\nAAAA\n"), sig, data, "not a minisign public key"},
  };
  for (const auto& c : cases) {
    auto r = minisign::verify(c.pubkey, c.signature, c.data);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_NE(r.error().find(c.error_part), std::string::npos) << c.name << ": " << r.error();
  }
}

}  // namespace
