// The updater against an HTTPS server of the test's own on 127.0.0.1, with
// keys and signatures made by Debian's minisign and an installed application
// folder made by the test.
#include "app/updater.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include "platform/update_test_support.h"
#include "docker/container.h"

namespace {

using namespace update_testing;
using base::testing::TempHome;

const std::string kManifestPath = "/tarnow-belfry-sandbox/linux-x86_64/latest-v2.json";
const std::string kEndpoint = "/tarnow-belfry-sandbox/{{target}}-{{arch}}/latest-v2.json";

// Once per program: the CA and the keys (openssl and minisign take a moment).
struct Shared {
  TempHome dir{"tbtest-updater"};
  TestCa ca{dir.root() / "ca"};
  MinisignKey key{dir.root() / "key"};
  MinisignKey other_key{dir.root() / "other-key"};
};
Shared& shared() {
  static Shared s;
  return s;
}

class Updater : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<HttpsServer>(shared().ca);
    app_ = home_.root() / "prefix" / "lib" / "tarnow-belfry";
    base::testing::write_file(app_ / "tarnow-belfry", "#!/bin/sh\necho 0.1.38\n");
    ::chmod((app_ / "tarnow-belfry").c_str(), 0755);
    base::testing::write_file(app_ / "tarnow-belfry.app-folder", "marker\n");
    base::testing::write_file(app_ / "resources" / "Dockerfile", "old\n");
  }

  updater::Settings settings() const {
    updater::Settings s;
    s.endpoints = {server_->url(kEndpoint)};
    s.pubkey = shared().key.pubkey_b64();
    s.current_version = "0.1.38";
    s.ca_file = shared().ca.ca_cert;
    // Short enough for the stalled servers' test, long enough for a busy
    // machine and the sanitized builds (the system's store alone, read in a
    // handshake, takes most of a second under AddressSanitizer).
    s.connect_timeout = std::chrono::seconds(5);
    s.low_speed_time = std::chrono::seconds(3);
    s.executable = app_ / "tarnow-belfry";
    return s;
  }

  // Serves `package` at /pkg.tar.gz with `signature`, offered as `version`.
  void offer(const std::string& version, const std::string& package, const std::string& signature) {
    nlohmann::json m = {{"version", version},
                        {"notes", "n"},
                        {"pub_date", "2026-12-01T00:00:00Z"},
                        {"platforms",
                         {{"linux-x86_64", {{"url", server_->url("/pkg.tar.gz")}, {"signature", signature}}}}}};
    server_->route(kManifestPath, Route{200, "OK", m.dump()});
    server_->route("/pkg.tar.gz", Route{200, "OK", package});
  }

  std::string run_installed() const {
    platform::Command c;
    c.program = (app_ / "tarnow-belfry").string();
    return run_or_throw(c);
  }

  // Every entry beside the installed folder: nothing may be left over.
  std::vector<std::string> siblings() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(app_.parent_path()))
      out.push_back(e.path().filename().string());
    return out;
  }

  // install_update with a restart that only records the program.
  base::Status install(const base::Result<updater::Settings>& s) {
    return updater::install_update(s, [this](const std::filesystem::path& p) -> base::Status {
      restarted_ = p;
      return base::err("restart recorded");
    });
  }

  TempHome home_{"tbtest-updater-case"};
  std::unique_ptr<HttpsServer> server_;
  std::filesystem::path app_;
  std::optional<std::filesystem::path> restarted_;
};

TEST(UpdaterVersion, OrdersBySemanticVersionPrecedence) {
  // Each row: lower, higher.
  const std::pair<const char*, const char*> rows[] = {
      {"0.1.38", "0.1.39"},        {"0.1.39", "0.2.0"},           {"0.9.9", "1.0.0"},
      {"1.0.0-alpha", "1.0.0"},    {"1.0.0-alpha", "1.0.0-alpha.1"}, {"1.0.0-alpha.1", "1.0.0-alpha.beta"},
      {"1.0.0-beta.2", "1.0.0-beta.11"}, {"1.0.0-rc.1", "1.0.0"},  {"1.0.0", "1.0.0+build.1"},
      {"1.0.0+build.1", "1.0.0+build.2"}, {"0.1.38", "0.1.100"},
  };
  for (const auto& [lo, hi] : rows) {
    auto a = updater::parse_version(lo), b = updater::parse_version(hi);
    ASSERT_TRUE(a && b) << lo << " " << hi;
    EXPECT_LT(updater::compare(*a, *b), 0) << lo << " < " << hi;
    EXPECT_GT(updater::compare(*b, *a), 0) << hi << " > " << lo;
    EXPECT_EQ(updater::compare(*a, *a), 0) << lo;
    EXPECT_EQ(a->text(), lo);
  }
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.3-", "1.2.3-01", "1.2.3+", "v1.2.3", "1.2.x"})
    EXPECT_FALSE(updater::parse_version(bad)) << bad;
}

TEST_F(Updater, CheckAnswersByManifestAndVersion) {
  struct Case {
    const char* name;
    Route manifest;
    std::string running;
    std::optional<std::string> offered;  // nothing: no update
    std::string error;                   // non-empty: the check fails with it
  };
  auto manifest = [&](nlohmann::json j) { return Route{200, "OK", j.dump()}; };
  nlohmann::json entry = {{"linux-x86_64", {{"url", "https://127.0.0.1/x"}, {"signature", "s"}}}};
  const std::string missing_platform =
      "None of the fallback platforms `[\"linux-x86_64\"]` were found in the response `platforms` object";
  const Case cases[] = {
      {"204", Route{204, "No Content", ""}, "0.1.38", std::nullopt, ""},
      {"same version", manifest({{"version", "0.1.38"}, {"platforms", entry}}), "0.1.38", std::nullopt, ""},
      {"lower version", manifest({{"version", "0.1.2"}, {"platforms", entry}}), "0.1.38", std::nullopt, ""},
      {"v prefix", manifest({{"version", "v0.2.0"}, {"platforms", entry}}), "0.1.38", "0.2.0", ""},
      {"newer pre-release", manifest({{"version", "0.2.0-rc.2"}, {"platforms", entry}}), "0.2.0-rc.1",
       "0.2.0-rc.2", ""},
      {"pre-release of the running release", manifest({{"version", "0.2.0-rc.9"}, {"platforms", entry}}), "0.2.0",
       std::nullopt, ""},
      {"numeric pre-release order", manifest({{"version", "0.2.0-alpha.9"}, {"platforms", entry}}),
       "0.2.0-alpha.10", std::nullopt, ""},
      {"top-level url and signature", manifest({{"version", "0.3.0"}, {"url", "https://x"}, {"signature", "s"}}),
       "0.1.38", "0.3.0", ""},
      {"manifest 404", Route{404, "Not Found", "no"}, "0.1.38", std::nullopt,
       "Could not fetch a valid release JSON from the remote"},
      {"platform missing, newer", manifest({{"version", "9.0.0"}, {"platforms", {{"darwin-x86_64", entry["linux-x86_64"]}}}}),
       "0.1.38", std::nullopt, missing_platform},
      {"platform missing, older", manifest({{"version", "0.0.1"}, {"platforms", nlohmann::json::object()}}),
       "0.1.38", std::nullopt, missing_platform},
      {"no url", manifest({{"version", "0.3.0"}, {"signature", "s"}}), "0.1.38", std::nullopt,
       "the `url` field was not set on the updater response"},
      {"no signature", manifest({{"version", "0.3.0"}, {"url", "https://x"}}), "0.1.38", std::nullopt,
       "the `signature` field was not set on the updater response"},
  };
  for (const auto& c : cases) {
    server_->route(kManifestPath, c.manifest);
    auto s = settings();
    s.current_version = c.running;
    auto got = updater::check_for_updates(s);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error();
    EXPECT_EQ(*got, c.offered) << c.name;
  }
}

TEST_F(Updater, RequestCarriesPlaceholdersAcceptAndUserAgent) {
  server_->route("/linux/x86_64/0.1.38/app-folder/m.json", Route{204, "No Content", ""});
  auto s = settings();
  s.endpoints = {server_->url("/{{target}}/%7B%7Barch%7D%7D/{{current_version}}/{{bundle_type}}/m.json")};
  auto got = updater::check(s);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_FALSE(*got);
  auto seen = server_->seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/linux/x86_64/0.1.38/app-folder/m.json");
  EXPECT_EQ(seen[0].headers["accept"], "application/json");
  EXPECT_EQ(seen[0].headers["user-agent"], "tarnow-belfry-updater/0.1.38");
}

TEST_F(Updater, SettingsNeedAnEndpointAndTrustOnlyTheSystemStore) {
  auto none = updater::settings_from_config({{"endpoints", nlohmann::json::array()}, {"pubkey", "k"}}, "0.1.38");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "Updater does not have any endpoints set.");
  EXPECT_EQ(updater::check_for_updates(none).error(), "Updater does not have any endpoints set.");
  EXPECT_EQ(install(none).error(), "Updater does not have any endpoints set.");

  // Without the test's CA the server's certificate is not trusted.
  server_->route(kManifestPath, Route{204, "No Content", ""});
  auto s = settings();
  s.ca_file.reset();
  auto got = updater::check(s);
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().find("certificate"), std::string::npos) << got.error();
}

TEST_F(Updater, InstallReplacesTheFolderAndRestartsFromTheSamePath) {
  for (bool prehashed : {true, false}) {
    SCOPED_TRACE(prehashed ? "prehashed" : "plain");
    const std::string version = prehashed ? "0.2.0" : "0.3.0";
    const std::string package = make_tar_gz(app_folder_entries("tarnow-belfry-" + version + "-linux-x86_64", version));
    offer(version, package, shared().key.sign_b64(package, prehashed));
    restarted_.reset();
    auto r = install(settings());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "restart recorded");
    ASSERT_TRUE(restarted_);
    EXPECT_EQ(*restarted_, app_ / "tarnow-belfry");
    EXPECT_EQ(run_installed(), version + "\n");
    EXPECT_EQ(base::testing::read_file(app_ / "resources" / "Dockerfile"), "FROM ubuntu:24.04\n");
    EXPECT_EQ(base::testing::mode_of(app_ / "bin" / "open"), 0755u) << "set-user-id bit kept";
    EXPECT_EQ(siblings(), std::vector<std::string>{"tarnow-belfry"});
  }
  auto seen = server_->seen();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().path, "/pkg.tar.gz");
  EXPECT_EQ(seen.back().headers["accept"], "application/octet-stream");
}

TEST_F(Updater, DownloadReportsEveryChunkThenFinishes) {
  const std::string package(3 << 20, 'p');  // several chunks
  server_->route("/pkg.tar.gz", Route{200, "OK", package});
  updater::Update u;
  u.url = server_->url("/pkg.tar.gz");
  size_t received = 0, chunks = 0, finished = 0;
  std::optional<uint64_t> total;
  auto got = updater::download(
      settings(), u,
      [&](size_t n, std::optional<uint64_t> t) {
        EXPECT_EQ(finished, 0u);
        received += n;
        ++chunks;
        total = t;
      },
      [&] { ++finished; });
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(*got, package);
  EXPECT_EQ(received, package.size());
  EXPECT_GT(chunks, 1u);
  EXPECT_EQ(total, package.size());
  EXPECT_EQ(finished, 1u);
}

TEST_F(Updater, FailedInstallsLeaveTheInstalledFolderAsItWas) {
  const std::string good = make_tar_gz(app_folder_entries("top", "0.2.0"));
  const std::string good_sig = shared().key.sign_b64(good);
  auto with = [&](std::vector<TarEntry> extra) {
    auto e = app_folder_entries("top", "0.2.0");
    e.insert(e.end(), extra.begin(), extra.end());
    return make_tar_gz(e);
  };
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string error_part;
    std::function<void(updater::Settings&)> adjust = [](updater::Settings&) {};
  };
  std::string tampered = good;
  tampered[tampered.size() / 2] ^= 0x01;
  const Case cases[] = {
      {"package 404", [&] { offer("0.2.0", good, good_sig); server_->route("/pkg.tar.gz", Route{404, "Not Found", "x"}); },
       "Download request failed with status: 404 Not Found"},
      {"tampered package", [&] { offer("0.2.0", tampered, good_sig); }, "does not match"},
      {"another key", [&] { offer("0.2.0", good, shared().other_key.sign_b64(good)); }, "another key"},
      {"dot-dot entry", [&] { auto p = with({{"top/../escaped", TarEntry::File, "x"}}); offer("0.2.0", p, shared().key.sign_b64(p)); },
       "climbs out"},
      {"absolute entry", [&] { auto p = with({{"/tmp/tbtest-absolute", TarEntry::File, "x"}}); offer("0.2.0", p, shared().key.sign_b64(p)); },
       "absolute path"},
      {"outward link", [&] { auto p = with({{"top/resources/out", TarEntry::Symlink, "../../../etc"}}); offer("0.2.0", p, shared().key.sign_b64(p)); },
       "link points outside"},
      {"no application in the package", [&] { auto p = make_tar_gz({{"top/readme", TarEntry::File, "x"}}); offer("0.2.0", p, shared().key.sign_b64(p)); },
       "does not hold an application folder"},
      {"exchange fails", [&] { offer("0.2.0", good, good_sig); }, "Failed to move the new app into place",
       [](updater::Settings& s) {
         s.exchange = [](const std::filesystem::path&, const std::filesystem::path&) -> base::Status {
           return base::err("Operation not permitted (os error 1)");
         };
       }},
      {"package over the size limit", [&] { offer("0.2.0", good, good_sig); }, "larger than the limit",
       [&](updater::Settings& s) { s.max_package_bytes = good.size() - 1; }},
      {"package over the size limit, length not announced",
       [&] {
         offer("0.2.0", good, good_sig);
         server_->route("/pkg.tar.gz", Route{200, "OK", good, false, true});
       },
       "larger than the limit", [&](updater::Settings& s) { s.max_package_bytes = good.size() - 1; }},
  };
  for (const auto& c : cases) {
    c.arrange();
    auto s = settings();
    c.adjust(s);
    restarted_.reset();
    auto r = install(s);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_NE(r.error().find(c.error_part), std::string::npos) << c.name << ": " << r.error();
    EXPECT_FALSE(restarted_) << c.name;
    EXPECT_EQ(run_installed(), "0.1.38\n") << c.name << ": the old installation must still start";
    EXPECT_EQ(siblings(), std::vector<std::string>{"tarnow-belfry"}) << c.name;
  }
  EXPECT_FALSE(std::filesystem::exists("/tmp/tbtest-absolute"));
}

TEST_F(Updater, RefusesFoldersItMustNotReplace) {
  const std::string package = make_tar_gz(app_folder_entries("top", "0.2.0"));
  offer("0.2.0", package, shared().key.sign_b64(package));
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string error_part;
  };
  const Case cases[] = {
      {"build tree", [&] { base::testing::write_file(app_ / "CMakeCache.txt", "#\n"); }, "thư mục build"},
      {"no marker", [&] { std::filesystem::remove(app_ / "tarnow-belfry.app-folder"); }, "không phải thư mục ứng dụng"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(app_ / "CMakeCache.txt");
    base::testing::write_file(app_ / "tarnow-belfry.app-folder", "marker\n");
    c.arrange();
    auto r = install(settings());
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_NE(r.error().find(c.error_part), std::string::npos) << c.name << ": " << r.error();
    EXPECT_EQ(run_installed(), "0.1.38\n") << c.name;
    EXPECT_FALSE(restarted_) << c.name;
  }
}

// The check as another user would see it: run in a child with uid and gid
// 65534 when the test runs as root; otherwise the folder is made read-only.
TEST_F(Updater, RefusesAFolderThisUserCannotWrite) {
  const std::string package = make_tar_gz(app_folder_entries("top", "0.2.0"));
  offer("0.2.0", package, shared().key.sign_b64(package));
  std::string error;
  if (::geteuid() == 0) {
    // Every folder on the way may be entered; only writing is denied.
    for (auto p = app_; p != home_.root().parent_path(); p = p.parent_path()) ::chmod(p.c_str(), 0755);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const auto s = settings();
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      std::string out = "setuid failed";
      if (::setgid(65534) == 0 && ::setuid(65534) == 0) {
        auto r = updater::installed_app_folder(s);
        out = r.ok() ? "accepted" : r.error();
      }
      (void)!::write(fds[1], out.data(), out.size());
      ::_exit(0);
    }
    ::close(fds[1]);
    char buf[512];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) error.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    ::waitpid(pid, nullptr, 0);
  } else {
    ::chmod(app_.parent_path().c_str(), 0555);
    auto r = install(settings());
    error = r.ok() ? "accepted" : r.error();
    ::chmod(app_.parent_path().c_str(), 0755);
  }
  EXPECT_EQ(error, "Không có quyền ghi vào " + app_.string() + "; không thể cập nhật.");
  EXPECT_EQ(run_installed(), "0.1.38\n");
  EXPECT_EQ(siblings(), std::vector<std::string>{"tarnow-belfry"});
}

TEST_F(Updater, NothingToInstallAndStalledServersEndTheCall) {
  server_->route(kManifestPath, Route{204, "No Content", ""});
  EXPECT_EQ(install(settings()).error(), updater::kNoUpdate);

  // The body stops after a few bytes: the low-speed abort ends the download.
  const std::string package = make_tar_gz(app_folder_entries("top", "0.2.0"));
  offer("0.2.0", package, shared().key.sign_b64(package));
  server_->route("/pkg.tar.gz", Route{200, "OK", package, true});
  auto start = std::chrono::steady_clock::now();
  auto r = install(settings());
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("too slow"), std::string::npos) << r.error();
  EXPECT_EQ(run_installed(), "0.1.38\n");

  // A server that accepts the connection and never answers the TLS handshake.
  HttpsServer silent(shared().ca, /*stall_handshake=*/true);
  auto s = settings();
  s.endpoints = {silent.url(kManifestPath)};
  auto c = updater::check(s);
  ASSERT_FALSE(c.ok());
  EXPECT_NE(c.error().find("timeout"), std::string::npos) << c.error();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

TEST_F(Updater, OneInstallAtATimeAndNoneDuringARebuild) {
  const std::string package = make_tar_gz(app_folder_entries("top", "0.2.0"));
  offer("0.2.0", package, shared().key.sign_b64(package));
  {
    auto ticket = updater::InstallTicket::take();
    ASSERT_TRUE(ticket);
    EXPECT_EQ(install(settings()).error(), updater::kInstallRunning);
  }
  {
    auto guard = docker::container::mark_inflight({"tbtest-updater-vm", "tbtest-updater-vm-backup"});
    EXPECT_EQ(install(settings()).error(), updater::kRebuildRunning);
  }
  EXPECT_EQ(run_installed(), "0.1.38\n");
  EXPECT_FALSE(restarted_);
}

TEST(UpdaterRestartHold, WaitsForRunningRebuildsAndHoldsNewOnes) {
  namespace container = docker::container;
  auto guard = std::make_unique<container::InflightGuard>(container::mark_inflight({"tbtest-hold-vm"}));
  std::optional<container::RebuildHold> hold;
  hold.emplace();
  EXPECT_FALSE(hold->wait_for_rebuilds(std::chrono::milliseconds(50)));
  std::thread finish([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    guard.reset();
  });
  EXPECT_TRUE(hold->wait_for_rebuilds(std::chrono::seconds(5)));
  finish.join();
  // A rebuild that starts now waits until the hold ends.
  auto started = std::async(std::launch::async, [] { container::mark_inflight({"tbtest-hold-vm2"}); });
  EXPECT_EQ(started.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  hold.reset();
  EXPECT_EQ(started.wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

}  // namespace
