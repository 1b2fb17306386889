// The loader of the updater's module: a module of another build is refused
// without being loaded, and the right one, once in its place, loads at the
// next call.
#include <gtest/gtest.h>
#include <dlfcn.h>
#include <link.h>

#include <cstring>
#include <filesystem>
#include <functional>

#include "app/update_module.h"
#include "base/test_home.h"

namespace {

namespace fs = std::filesystem;
namespace update_module = app::update_module;

const fs::path kModule = TBTEST_MODULE;
const fs::path kOtherBuild = TBTEST_OTHER_BUILD_MODULE;

// Puts a copy of `from` at `to` by a rename over it, as a package manager
// does: a new file under the old name.
void replace_with(const fs::path& from, const fs::path& to) {
  const fs::path temp = to.string() + ".new";
  fs::copy_file(from, temp, fs::copy_options::overwrite_existing);
  fs::rename(temp, to);
}

// The modules loaded in this process whose entry point answers `version`.
int loaded_with_version(const char* version) {
  struct Count {
    const char* version;
    int n = 0;
  } count{version};
  dl_iterate_phdr(
      [](struct dl_phdr_info* info, size_t, void* data) {
        auto* c = static_cast<Count*>(data);
        if (!info->dlpi_name || !*info->dlpi_name) return 0;
        void* h = dlopen(info->dlpi_name, RTLD_NOW | RTLD_NOLOAD);
        if (!h) return 0;
        if (void* sym = dlsym(h, update_module::kEntryPoint)) {
          update_module::EntryPoint entry;
          std::memcpy(&entry, &sym, sizeof entry);
          if (const auto* api = entry(); api && api->version && std::strcmp(api->version, c->version) == 0) ++c->n;
        }
        dlclose(h);
        return 0;
      },
      &count);
  return count.n;
}

TEST(UpdateModuleLoader, TheRightModulePutBackAfterAnotherBuildsLoadsAtTheNextCall) {
  base::testing::TempHome dir{"tbtest-update-module"};
  const fs::path at = dir.root() / update_module::kFileName;
  const std::string refused = at.string() + " does not belong to this build of the application";

  auto missing = update_module::load_file(at);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(),
            "the updater's libraries cannot be loaded: " + at.string() + ": No such file or directory (os error 2)");
  // No version in it (an earlier build's module says none): not this build's.
  base::testing::write_file(at, "not a module\n");
  auto not_elf = update_module::load_file(at);
  ASSERT_FALSE(not_elf.ok());
  EXPECT_EQ(not_elf.error(), refused);
  // This build's version, and not a module: the system's reason, of the path.
  base::testing::write_file(at, std::string(update_module::kStamp) + TARNOW_VERSION + "\n");
  auto stamped = update_module::load_file(at);
  ASSERT_FALSE(stamped.ok());
  EXPECT_EQ(stamped.error().rfind("the updater's libraries cannot be loaded: " + at.string() + ": ", 0), 0u)
      << stamped.error();
  EXPECT_EQ(stamped.error().find("/proc/self/fd/"), std::string::npos) << stamped.error();

  // Another build's module, then the right one put in its place: by a new
  // file renamed over it, or written over it in place (as cp does: the
  // same inode). Had the refused one been loaded, it would stay, and the
  // system would answer the next load of that name or inode with it.
  const struct {
    const char* how;
    std::function<void()> put_back;
  } ways[] = {
      {"renamed over it", [&] { replace_with(kModule, at); }},
      {"written over it", [&] { fs::copy_file(kModule, at, fs::copy_options::overwrite_existing); }},
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.how);
    replace_with(kOtherBuild, at);
    for (int call = 0; call < 2; ++call) {
      auto wrong = update_module::load_file(at);
      ASSERT_FALSE(wrong.ok());
      EXPECT_EQ(wrong.error(), refused);
    }
    EXPECT_EQ(loaded_with_version("0.0.1-other-build"), 0) << "refused without being loaded";

    way.put_back();
    auto right = update_module::load_file(at);
    ASSERT_TRUE(right.ok()) << right.error();
    EXPECT_STREQ((*right)->version, TARNOW_VERSION);
    EXPECT_EQ((*right)->reason_phrase(404), "Not Found");
  }
}

}  // namespace
