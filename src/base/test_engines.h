// Test support for the tests that need a real container engine: where the run
// requires the engines (TARNOW_REQUIRE_ENGINES=1, as CI sets it, or CI=true),
// a test that cannot find its engine fails; in a developer's own run it skips
// with the reason. Test-only.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace base::testing {

inline bool engines_required() {
  const char* require = std::getenv("TARNOW_REQUIRE_ENGINES");
  const char* ci = std::getenv("CI");
  return (require && std::string_view(require) == "1") || (ci && std::string_view(ci) == "true");
}

}  // namespace base::testing

// Ends the test (or its SetUp) because its engine is missing: a failure where
// the engines are required, else a skip. `why` is streamed into the message.
// One return statement (what GTEST_FAIL and GTEST_SKIP expand to), so that it
// can stand after an `if` without braces.
#define TARNOW_ENGINE_MISSING(why)                                                                    \
  return ::testing::internal::AssertHelper(::base::testing::engines_required()                       \
                                               ? ::testing::TestPartResult::kFatalFailure             \
                                               : ::testing::TestPartResult::kSkip,                    \
                                           __FILE__, __LINE__,                                        \
                                           ::base::testing::engines_required()                        \
                                               ? "this run requires the engines, but:"                \
                                               : "") = ::testing::Message() << why
