// The updater against an HTTPS server of the test's own on 127.0.0.1, with
// keys and signatures made by Debian's minisign and an installed application
// folder made by the test.
#include "app/updater.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdio.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <sstream>
#include <thread>

#include "base/files.h"
#include "base/test_engines.h"
#include "docker/container.h"
#include "platform/app_folder.h"
#include "platform/update_test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace update_testing;
using base::testing::TempHome;

const std::string kManifestPath = "/tarnow-belfry-sandbox/linux-x86_64/latest-v2.json";
const std::string kEndpoint = "/tarnow-belfry-sandbox/{{target}}-{{arch}}/latest-v2.json";
// A second address, for a part that needs two offers at once.
const std::string kNewerManifestPath = "/newer/latest-v2.json";

// An installed application folder of version 0.1.38: a program that prints
// its version, the marker and a resource.
void make_old_installation(const fs::path& app) {
  base::testing::write_file(app / "tarnow-belfry", "#!/bin/sh\necho 0.1.38\n");
  ::chmod((app / "tarnow-belfry").c_str(), 0755);
  base::testing::write_file(app / "tarnow-belfry.app-folder", marker_text("0.1.38"));
  base::testing::write_file(app / "resources" / "Dockerfile", "old\n");
}

std::string program_output(const fs::path& program) {
  platform::Command c;
  c.program = program.string();
  auto out = platform::runner().run(c);
  if (!out) return "cannot start: " + out.error();
  return out->out;
}

// The folder's entries, sorted, separated by spaces.
std::string listing(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : " ") + n;
  return out;
}

// -- Parts played by this program run again --------------------------------
//
// Two cases need a process of their own: the updater as the installed
// application itself (its program inside the folder it replaces), and an
// install onto a small file system mounted in a mount namespace of its own. A
// test runs this program again with TBTEST_UPDATER_PART naming the part and
// TBTEST_UPDATER_{ENDPOINT,PUBKEY,CA,DIR} for the rest; the part runs while the
// program starts, before any test, prints "key: value" lines and exits.

std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

updater::Settings part_settings() {
  updater::Settings s;
  s.endpoints = {env_or_empty("TBTEST_UPDATER_ENDPOINT")};
  s.pubkey = env_or_empty("TBTEST_UPDATER_PUBKEY");
  s.ca_file = env_or_empty("TBTEST_UPDATER_CA");
  s.current_version = "0.1.38";
  s.connect_timeout = std::chrono::milliseconds(5000);
  return s;
}

// "installed <version>", "running" or the failure's text.
std::string answer_of(const base::Result<updater::InstallAnswer>& r) {
  if (!r) return r.error();
  return r->status == updater::InstallAnswer::Status::Running ? "running" : "installed " + r->version;
}
std::string message_of(const base::Result<updater::InstallAnswer>& r) { return r ? r->message : ""; }

// The installed application: the first install cannot restart (as when execv
// fails, or the wait for rebuilds ends), so this process goes on running from
// the removed old folder; then the version it installed is offered again, and
// then a newer one (at TBTEST_UPDATER_NEWER_ENDPOINT).
int play_installed_application() {
  const auto s = part_settings();  // no executable given: the one this process started from
  std::string out;
  const auto first = updater::install_update(s, [](const fs::path&) -> base::Status {
    return base::err("could not restart the application: Exec format error (os error 8)");
  });
  out += "first: " + answer_of(first) + "\n";
  out += "first message: " + message_of(first) + "\n";
  out += "resources: " + platform::resource_dir().string() + "\n";
  auto again = updater::check_for_updates(s);
  out += "offered again: " + (!again ? again.error() : *again ? **again : std::string("nothing")) + "\n";
  std::string restarted;
  auto record = [&](const fs::path& p) -> base::Status {
    restarted = p.string();
    return base::err("restart recorded");
  };
  out += "second: " + answer_of(updater::install_update(s, record)) + "\n";
  auto newer = s;
  newer.endpoints = {env_or_empty("TBTEST_UPDATER_NEWER_ENDPOINT")};
  out += "newer: " + answer_of(updater::install_update(newer, record)) + "\n";
  out += "restarted: " + restarted + "\n";
  std::fputs(out.c_str(), stdout);
  return 0;
}

// Waits until `file` exists (another process makes it).
void wait_for_file(const fs::path& file) {
  std::error_code ec;
  while (!fs::exists(file, ec)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// An install of the installed folder at TBTEST_UPDATER_DIR, held once its new
// folder is on the disk: it says so with the file "flushed" in
// TBTEST_UPDATER_SYNC and goes on when the file "go" appears there.
int play_held_install() {
  const fs::path app = env_or_empty("TBTEST_UPDATER_DIR");
  const fs::path sync = env_or_empty("TBTEST_UPDATER_SYNC");
  auto s = part_settings();
  s.executable = app / "tarnow-belfry";
  s.on_flushed = [&] {
    base::testing::write_file(sync / "flushed", "");
    wait_for_file(sync / "go");
  };
  const auto r = updater::install_update(s, [](const fs::path&) { return base::err("restart recorded"); });
  std::printf("answer: %s\n", answer_of(r).c_str());
  return 0;
}

// An install on a file system without an atomic exchange, killed (SIGKILL)
// between its two moves: the installed folder at TBTEST_UPDATER_DIR is in
// the staging folder's old/, the new one still in its new/.
int play_killed_between_moves() {
  const fs::path app = env_or_empty("TBTEST_UPDATER_DIR");
  auto s = part_settings();
  s.executable = app / "tarnow-belfry";
  s.exchange = [](const fs::path&, const fs::path&) { return EINVAL; };
  s.move = [calls = 0](const fs::path& from, const fs::path& to) mutable {
    if (++calls == 2) ::raise(SIGKILL);
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  };
  const auto r = updater::install_update(s, [](const fs::path&) { return base::err("restart recorded"); });
  std::printf("answer: %s\n", answer_of(r).c_str());
  return 0;
}

int cannot(const char* what, int code) {
  std::printf("cannot: %s: %s\n", what, base::os_error(code).c_str());
  return 77;
}

bool write_proc(const char* file, const std::string& text) {
  const int fd = ::open(file, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// A mount namespace of this process's own, with a tmpfs of `size` at `dir`.
// Root makes it directly; another user first enters a user namespace of its
// own, where it is root. 0, or what cannot() answers.
int mount_private_tmpfs(const fs::path& dir, const std::string& size) {
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (::unshare(CLONE_NEWNS | (uid == 0 ? 0 : CLONE_NEWUSER)) != 0) return cannot("unshare", errno);
  if (uid != 0 && (!write_proc("/proc/self/setgroups", "deny") ||
                   !write_proc("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
                   !write_proc("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")))
    return cannot("map this user in its user namespace", errno);
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return cannot("make mounts private", errno);
  if (::mount("tbtest-part", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, ("size=" + size + ",mode=0755").c_str()) != 0)
    return cannot(("mount a tmpfs of " + size).c_str(), errno);
  return 0;
}

// An install onto a file system of 256 KiB that holds the old installation
// but not the new version.
int play_full_disk() {
  const fs::path dir = env_or_empty("TBTEST_UPDATER_DIR");
  if (const int code = mount_private_tmpfs(dir, "256k"); code != 0) return code;
  const fs::path app = dir / "lib" / "tarnow-belfry";
  make_old_installation(app);
  auto s = part_settings();
  s.executable = app / "tarnow-belfry";
  std::string restarted;
  std::string out = "answer: " + answer_of(updater::install_update(s, [&](const fs::path& p) -> base::Status {
                      restarted = p.string();
                      return base::err("restart recorded");
                    })) + "\n";
  out += "restarted: " + restarted + "\n";
  std::string old_program = program_output(app / "tarnow-belfry");
  if (!old_program.empty() && old_program.back() == '\n') old_program.pop_back();
  out += "old program: " + old_program + "\n";
  out += "beside it: " + listing(app.parent_path()) + "\n";
  std::fputs(out.c_str(), stdout);
  return 0;
}

// An install whose old folder cannot be removed once the new one is in its
// place (a file system mounted inside it keeps its mount point busy); then
// the next install's clean-up, the mount gone.
int play_old_folder_stays() {
  const fs::path dir = env_or_empty("TBTEST_UPDATER_DIR");
  if (const int code = mount_private_tmpfs(dir, "16m"); code != 0) return code;
  const fs::path app = dir / "lib" / "tarnow-belfry";
  make_old_installation(app);
  fs::create_directories(app / "cache");
  if (::mount("tbtest-busy", (app / "cache").c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k") != 0)
    return cannot("mount a tmpfs inside the installed folder", errno);
  auto s = part_settings();
  s.executable = app / "tarnow-belfry";
  std::string restarted;
  const auto r = updater::install_update(s, [&](const fs::path& p) -> base::Status {
    restarted = p.string();
    return base::err("restart recorded");
  });
  std::string out = "answer: " + answer_of(r) + "\n" + "message: " + message_of(r) + "\n";
  out += "restarted: " + restarted + "\n";
  std::string program = program_output(app / "tarnow-belfry");
  if (!program.empty() && program.back() == '\n') program.pop_back();
  out += "program: " + program + "\n";
  out += "beside it: " + listing(app.parent_path()) + "\n";
  std::string staging;
  for (const auto& e : fs::directory_iterator(app.parent_path()))
    if (e.path().filename() != "tarnow-belfry") staging = e.path().string();
  out += "staging: " + staging + "\n";
  out += "staging holds: " + (staging.empty() ? std::string() : listing(staging)) + "\n";
  if (!staging.empty() && ::umount2((fs::path(staging) / "new" / "cache").c_str(), MNT_DETACH) != 0)
    return cannot("unmount the old folder's tmpfs", errno);
  updater::remove_leftover_staging(app);
  out += "after the next clean-up: " + listing(app.parent_path()) + "\n";
  std::fputs(out.c_str(), stdout);
  return 0;
}

[[maybe_unused]] const bool kPartPlayed = [] {
  const std::string part = env_or_empty("TBTEST_UPDATER_PART");
  if (part.empty()) return false;
  const int code = part == "installed"          ? play_installed_application()
                   : part == "full-disk"        ? play_full_disk()
                   : part == "old-folder-stays" ? play_old_folder_stays()
                   : part == "held-install"     ? play_held_install()
                   : part == "killed-between-moves" ? play_killed_between_moves()
                                                : 2;
  std::fflush(stdout);
  std::_Exit(code);
}();

// The "key: value" lines a part printed.
std::map<std::string, std::string> part_report(const std::string& out) {
  std::map<std::string, std::string> r;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line))
    if (size_t colon = line.find(": "); colon != std::string::npos) r[line.substr(0, colon)] = line.substr(colon + 2);
  return r;
}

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
    make_old_installation(app_);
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

  std::string run_installed() const { return program_output(app_ / "tarnow-belfry"); }

  // This program run again as `part` (see above), with the fixture's server and key.
  platform::Output play(const std::string& part, const fs::path& program, const fs::path& dir = {},
                        const fs::path& sync = {}) {
    platform::Command c;
    c.program = program.string();
    c.set_env("TBTEST_UPDATER_PART", part)
        .set_env("TBTEST_UPDATER_ENDPOINT", server_->url(kEndpoint))
        .set_env("TBTEST_UPDATER_PUBKEY", shared().key.pubkey_b64())
        .set_env("TBTEST_UPDATER_CA", shared().ca.ca_cert.string())
        .set_env("TBTEST_UPDATER_DIR", dir.string())
        .set_env("TBTEST_UPDATER_NEWER_ENDPOINT", server_->url(kNewerManifestPath))
        .set_env("TBTEST_UPDATER_SYNC", sync.string());
    c.env["TARNOW_RESOURCE_DIR"] = std::nullopt;
    c.timeout = std::chrono::seconds(120);
    auto out = platform::runner().run(c);
    if (!out) {
      ADD_FAILURE() << "cannot run " << program << ": " << out.error();
      return {};
    }
    return std::move(*out);
  }

  // Every entry beside the installed folder: nothing may be left over.
  std::vector<std::string> siblings() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(app_.parent_path()))
      out.push_back(e.path().filename().string());
    return out;
  }

  // install_update with a restart that only records the program; answer_of
  // of its answer.
  std::string install(const base::Result<updater::Settings>& s) {
    return answer_of(updater::install_update(s, [this](const std::filesystem::path& p) -> base::Status {
      restarted_ = p;
      return base::err("restart recorded");
    }));
  }

  TempHome home_{"tbtest-updater-case"};
  std::unique_ptr<HttpsServer> server_;
  std::filesystem::path app_;
  std::optional<std::filesystem::path> restarted_;
};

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
      // Build metadata does not rank: the same version, built again.
      {"the running version with build metadata", manifest({{"version", "0.1.38+1"}, {"platforms", entry}}),
       "0.1.38", std::nullopt, ""},
      {"newer, with build metadata", manifest({{"version", "0.1.39+b.7"}, {"platforms", entry}}), "0.1.38+b.9",
       "0.1.39+b.7", ""},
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
  EXPECT_EQ(install(none), "Updater does not have any endpoints set.");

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
    EXPECT_EQ(install(settings()), "installed " + version);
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
       "the update package is not a whole application folder: it lacks tarnow-belfry, tarnow-belfry-update.so, "
       "bin/open, resources/, tarnow-belfry.app-folder"},
      {"exchange refused", [&] { offer("0.2.0", good, good_sig); },
       "Failed to move the new app into place: Operation not permitted (os error 1)",
       [](updater::Settings& s) {
         s.exchange = [](const std::filesystem::path&, const std::filesystem::path&) { return EPERM; };
         s.move = [](const std::filesystem::path&, const std::filesystem::path&) {
           ADD_FAILURE() << "a refused exchange is not an unsupported one: no fallback";
           return EPERM;
         };
       }},
      {"no exchange here, installed folder cannot move", [&] { offer("0.2.0", good, good_sig); },
       "Failed to move the new app into place: Device or resource busy (os error 16)",
       [](updater::Settings& s) {
         s.exchange = [](const std::filesystem::path&, const std::filesystem::path&) { return EINVAL; };
         s.move = [](const std::filesystem::path&, const std::filesystem::path&) { return EBUSY; };
       }},
      {"no exchange here, new folder cannot move in", [&] { offer("0.2.0", good, good_sig); },
       "Failed to move the new app into place: Permission denied (os error 13)",
       [](updater::Settings& s) {
         s.exchange = [](const std::filesystem::path&, const std::filesystem::path&) { return EINVAL; };
         // The installed folder moves aside (first move) and back (third);
         // the new one is refused its place (second).
         s.move = [calls = std::make_shared<int>(0)](const std::filesystem::path& from, const std::filesystem::path& to) {
           if (++*calls == 2) return EACCES;
           return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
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
    const std::string r = install(s);
    EXPECT_NE(r.find(c.error_part), std::string::npos) << c.name << ": " << r;
    EXPECT_FALSE(restarted_) << c.name;
    EXPECT_EQ(run_installed(), "0.1.38\n") << c.name << ": the old installation must still start";
    EXPECT_EQ(siblings(), std::vector<std::string>{"tarnow-belfry"}) << c.name;
  }
  EXPECT_FALSE(std::filesystem::exists("/tmp/tbtest-absolute"));
}

// The manifest is not signed; the package is. Whoever answers for the server
// can name any version and point at any signed package, an older one with
// its known faults among them: only a whole application folder whose signed
// marker names the offered version, newer than the running one, goes in.
TEST_F(Updater, InstallsOnlyAWholeFolderOfTheOfferedNewerVersion) {
  auto package_of = [](const std::string& marker_version, const std::vector<std::string>& left_out = {}) {
    auto entries = app_folder_without("tarnow-belfry-" + marker_version + "-linux-x86_64", marker_version, left_out);
    return make_tar_gz(entries);
  };
  auto with_marker = [](const std::string& marker) {
    auto entries = app_folder_entries("top", "0.2.0");
    for (auto& e : entries)
      if (e.path == "top/tarnow-belfry.app-folder") e.content = marker;
    return make_tar_gz(entries);
  };
  auto two_tops = [] {
    auto entries = app_folder_entries("A", "0.2.0");
    for (auto& e : app_folder_entries("B", "0.2.0")) entries.push_back(e);
    return make_tar_gz(entries);
  };
  auto not_executable = [] {
    auto entries = app_folder_entries("top", "0.2.0");
    entries[1].mode = 0644;
    return make_tar_gz(entries);
  };
  // The marker of one version, the program `program`.
  auto with_program = [](const std::string& marker_version, const std::string& program) {
    auto entries = app_folder_entries("top", marker_version);
    entries[1].content = program;
    return make_tar_gz(entries);
  };
  const std::string refused_version = "; không cài đặt gì.";
  struct Case {
    const char* name;
    std::string running, offered, package, error;
    bool whole = true;  // the whole answer; else a part of it (it names a temporary path)
  };
  const Case cases[] = {
      {"an older signed package offered as newer", "0.2.0", "0.3.0", package_of("0.1.38"),
       "Gói cập nhật là phiên bản 0.1.38, không phải phiên bản 0.3.0 mà máy chủ đưa ra" + refused_version},
      {"another version than the manifest names", "0.1.38", "0.3.0", package_of("0.2.0"),
       "Gói cập nhật là phiên bản 0.2.0, không phải phiên bản 0.3.0 mà máy chủ đưa ra" + refused_version},
      {"other build metadata", "0.1.38", "0.2.0+b2", package_of("0.2.0+b1"),
       "Gói cập nhật là phiên bản 0.2.0+b1, không phải phiên bản 0.2.0+b2 mà máy chủ đưa ra" + refused_version},
      {"a marker that names no version", "0.1.38", "0.2.0",
       with_marker("This is an installed application folder of Tarnow Belfry Ruvavaz (us.halvorix.tarnow).\n"),
       "the update package does not say its version: ", false},
      {"a marker whose version is not one", "0.1.38", "0.2.0", with_marker("version: 0.2\n"),
       "tarnow-belfry.app-folder is not a semantic version: 0.2", false},
      {"without the updater's module", "0.1.38", "0.2.0", package_of("0.2.0", {"tarnow-belfry-update.so"}),
       "the update package is not a whole application folder: it lacks tarnow-belfry-update.so"},
      {"without bin/open and resources/", "0.1.38", "0.2.0", package_of("0.2.0", {"bin", "resources"}),
       "the update package is not a whole application folder: it lacks bin/open, resources/"},
      {"without the marker", "0.1.38", "0.2.0", package_of("0.2.0", {"tarnow-belfry.app-folder"}),
       "the update package is not a whole application folder: it lacks tarnow-belfry.app-folder"},
      {"a program that cannot run", "0.1.38", "0.2.0", not_executable(),
       "the update package is not a whole application folder: it lacks tarnow-belfry"},
      {"two top folders", "0.1.38", "0.2.0", two_tops(),
       "the update package was refused: a second top folder beside A: B/"},
      // The window would show the program's version, the updater go by the marker's.
      {"a program of another version than the marker", "0.1.38", "0.3.0", with_program("0.3.0", program_of("0.2.0")),
       "Chương trình trong gói cập nhật là phiên bản 0.2.0, trong khi tệp đánh dấu của gói ghi phiên bản 0.3.0" +
           refused_version},
      {"a program that names no version", "0.1.38", "0.2.0", with_program("0.2.0", "#!/bin/sh\necho 0.2.0\n"),
       "Chương trình trong gói cập nhật không ghi phiên bản, trong khi tệp đánh dấu của gói ghi phiên bản 0.2.0" +
           refused_version},
      {"a program that names two versions", "0.1.38", "0.2.0",
       with_program("0.2.0", program_of("0.2.0") + std::string(platform::kProgramVersionStamp) + "0.1.38\n"),
       "Chương trình trong gói cập nhật là phiên bản 0.2.0, 0.1.38, trong khi tệp đánh dấu của gói ghi phiên bản "
       "0.2.0" + refused_version},
  };
  for (const auto& c : cases) {
    offer(c.offered, c.package, shared().key.sign_b64(c.package));
    auto s = settings();
    s.current_version = c.running;
    restarted_.reset();
    const std::string r = install(s);
    if (c.whole)
      EXPECT_EQ(r, c.error) << c.name;
    else
      EXPECT_NE(r.find(c.error), std::string::npos) << c.name << ": " << r;
    EXPECT_EQ(server_->seen().back().path, "/pkg.tar.gz") << c.name << ": refused only once the package is in";
    EXPECT_FALSE(restarted_) << c.name;
    EXPECT_EQ(run_installed(), "0.1.38\n") << c.name << ": the installed version must stay";
    EXPECT_EQ(siblings(), std::vector<std::string>{"tarnow-belfry"}) << c.name;
  }

  // The offered version itself no newer than the running one (the check
  // offers none such; the install refuses it on its own too).
  const std::string same = package_of("0.1.38");
  auto r = updater::install(settings(), same, "0.1.38");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Gói cập nhật là phiên bản 0.1.38, không mới hơn phiên bản đang chạy (0.1.38)" + refused_version);
  EXPECT_EQ(siblings(), std::vector<std::string>{"tarnow-belfry"});

  // After an install whose restart did not happen, 0.1.38 runs from a folder
  // that holds 0.2.0: a version between the two is newer than the running one
  // but would take the installed folder back, and 0.2.0 itself is there
  // already. Neither is offered; the install refuses them on its own too.
  base::testing::write_file(app_ / "tarnow-belfry.app-folder", marker_text("0.2.0"));
  for (const std::string offered : {"0.1.39", "0.2.0"}) {
    const std::string p = package_of(offered);
    offer(offered, p, shared().key.sign_b64(p));
    auto check = updater::check_for_updates(settings());
    ASSERT_TRUE(check.ok()) << check.error();
    EXPECT_EQ(*check, std::nullopt) << offered;
    EXPECT_EQ(install(settings()), updater::kNoUpdate) << offered;
  }
  EXPECT_EQ(server_->seen().back().path, kManifestPath);
  const std::pair<std::string, std::string> in_place_refusals[] = {
      {"0.1.39", "Gói cập nhật là phiên bản 0.1.39, cũ hơn phiên bản đã cài đặt (0.2.0)" + refused_version},
      {"0.2.0", "Phiên bản 0.2.0 đã được cài đặt; hãy đóng và mở lại ứng dụng để dùng phiên bản đó."},
  };
  for (const auto& [offered, error] : in_place_refusals) {
    auto refused = updater::install(settings(), package_of(offered), offered);
    ASSERT_FALSE(refused.ok()) << offered;
    EXPECT_EQ(refused.error(), error);
  }
  EXPECT_FALSE(restarted_);
  auto in_place = updater::folder_version(app_);
  ASSERT_TRUE(in_place.ok()) << in_place.error();
  EXPECT_EQ(*in_place, "0.2.0");
  EXPECT_EQ(run_installed(), "0.1.38\n");
  EXPECT_EQ(siblings(), std::vector<std::string>{"tarnow-belfry"});
  base::testing::write_file(app_ / "tarnow-belfry.app-folder", marker_text("0.1.38"));

  // The marker's version line may sit anywhere in it, and the version
  // installed is the one it names.
  const std::string moved = with_marker("version: 0.2.0\r\nThis is an installed application folder.\n");
  offer("0.2.0", moved, shared().key.sign_b64(moved));
  EXPECT_EQ(install(settings()), "installed 0.2.0");
  auto v = updater::folder_version(app_);
  ASSERT_TRUE(v.ok()) << v.error();
  EXPECT_EQ(*v, "0.2.0");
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
      // The build tree's app-folder/, as an earlier build laid it out with a marker.
      {"build tree's app-folder", [&] { base::testing::write_file(app_.parent_path() / "CMakeCache.txt", "#\n"); },
       "thư mục build"},
      {"no marker", [&] { std::filesystem::remove(app_ / "tarnow-belfry.app-folder"); }, "không phải thư mục ứng dụng"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(app_ / "CMakeCache.txt");
    std::filesystem::remove(app_.parent_path() / "CMakeCache.txt");
    base::testing::write_file(app_ / "tarnow-belfry.app-folder", marker_text("0.1.38"));
    c.arrange();
    const std::string r = install(settings());
    EXPECT_NE(r.find(c.error_part), std::string::npos) << c.name << ": " << r;
    EXPECT_EQ(run_installed(), "0.1.38\n") << c.name;
    EXPECT_FALSE(restarted_) << c.name;
    // Refused before the download.
    EXPECT_EQ(server_->seen().back().path, kManifestPath) << c.name;
  }
}

// The check as another user would see it: run in a child with uid and gid
// 65534 when the test runs as root, the folder that must not be writable
// left to root and the other one given to that user; otherwise the one folder
// is made read-only.
TEST_F(Updater, RefusesAFolderThisUserCannotWrite) {
  const std::string package = make_tar_gz(app_folder_entries("top", "0.2.0"));
  offer("0.2.0", package, shared().key.sign_b64(package));
  const fs::path lib = app_.parent_path();
  struct Case {
    const char* name;
    fs::path unwritable, writable;
    std::string error;
  };
  const Case cases[] = {
      {"the application folder", app_, lib, "Không có quyền ghi vào " + app_.string() + "; không thể cập nhật."},
      {"the folder that holds it", lib, app_,
       "Không có quyền ghi vào " + lib.string() + ", thư mục chứa " + app_.string() + "; không thể cập nhật."},
  };
  for (const auto& c : cases) {
    std::string error;
    if (::geteuid() == 0) {
      // Every folder on the way may be entered; only writing is denied.
      for (auto p = app_; p != home_.root().parent_path(); p = p.parent_path()) ::chmod(p.c_str(), 0755);
      ASSERT_EQ(::chown(c.unwritable.c_str(), 0, 0), 0);
      ASSERT_EQ(::chown(c.writable.c_str(), 65534, 65534), 0);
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
      ASSERT_EQ(::chown(c.writable.c_str(), 0, 0), 0);
    } else {
      ::chmod(c.unwritable.c_str(), 0555);
      error = install(settings());
      ::chmod(c.unwritable.c_str(), 0755);
    }
    EXPECT_EQ(error, c.error) << c.name;
    EXPECT_EQ(run_installed(), "0.1.38\n") << c.name;
    EXPECT_EQ(siblings(), std::vector<std::string>{"tarnow-belfry"}) << c.name;
  }
}

TEST_F(Updater, NothingToInstallAndStalledServersEndTheCall) {
  server_->route(kManifestPath, Route{204, "No Content", ""});
  EXPECT_EQ(install(settings()), updater::kNoUpdate);

  // The body stops after a few bytes: the low-speed abort ends the download.
  const std::string package = make_tar_gz(app_folder_entries("top", "0.2.0"));
  offer("0.2.0", package, shared().key.sign_b64(package));
  server_->route("/pkg.tar.gz", Route{200, "OK", package, true});
  auto start = std::chrono::steady_clock::now();
  const std::string r = install(settings());
  EXPECT_NE(r.find("too slow"), std::string::npos) << r;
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
    // Not a failure: the page keeps showing the install that runs.
    auto r = updater::install_update(settings(), [](const fs::path&) { return base::err("no restart expected"); });
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(updater::to_json(*r).dump(), R"({"status":"running","message":"Một bản cập nhật đang được cài đặt."})");
    EXPECT_EQ(server_->seen().size(), 0u) << "a second install asks nothing of the server";
  }
  {
    auto guard = docker::container::mark_inflight({"tbtest-updater-vm", "tbtest-updater-vm-backup"});
    EXPECT_EQ(install(settings()), updater::kRebuildRunning);
  }
  EXPECT_EQ(run_installed(), "0.1.38\n");
  EXPECT_FALSE(restarted_);
}

// Two instances of one installation, each with its own install: the one with
// the older package passed its checks and is held before its exchange while
// the other installs a newer version. The folder never ends older than the
// newest version installed.
TEST_F(Updater, TwoInstallsAtOnceNeverPutAnOlderVersionOverANewerOne) {
  const std::string older = make_tar_gz(app_folder_entries("top", "0.2.0"));
  offer("0.2.0", older, shared().key.sign_b64(older));
  const std::string newer = make_tar_gz(app_folder_entries("top", "0.3.0"));
  server_->route("/pkg3.tar.gz", Route{200, "OK", newer});
  server_->route(kNewerManifestPath, Route{200, "OK",
                                           nlohmann::json({{"version", "0.3.0"},
                                                           {"url", server_->url("/pkg3.tar.gz")},
                                                           {"signature", shared().key.sign_b64(newer)}})
                                               .dump()});
  const fs::path sync = home_.root() / "sync";
  fs::create_directories(sync);
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  auto held = std::async(std::launch::async, [&] { return play("held-install", self, app_, sync); });
  wait_for_file(sync / "flushed");

  auto s = settings();
  s.endpoints = {server_->url(kNewerManifestPath)};
  EXPECT_EQ(install(s), "installed 0.3.0");
  base::testing::write_file(sync / "go", "");
  const auto out = held.get();
  ASSERT_TRUE(out.success()) << out.out << out.err;
  EXPECT_EQ(part_report(out.out)["answer"],
            "Gói cập nhật là phiên bản 0.2.0, cũ hơn phiên bản đã cài đặt (0.3.0); không cài đặt gì.")
      << out.err;
  EXPECT_EQ(run_installed(), "0.3.0\n");
  EXPECT_EQ(base::testing::read_file(app_ / "tarnow-belfry.app-folder"), marker_text("0.3.0"));
  EXPECT_EQ(siblings(), std::vector<std::string>{"tarnow-belfry"}) << "the lock file goes with its install";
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

TEST_F(Updater, WithoutAnAtomicExchangeTwoMovesInstall) {
  // What NFS, CIFS, FUSE file systems and an old kernel answer for renameat2's exchange.
  for (int unsupported : {EINVAL, ENOSYS, EOPNOTSUPP}) {
    SCOPED_TRACE(base::os_error(unsupported));
    make_old_installation(app_);
    const std::string package = make_tar_gz(app_folder_entries("top", "0.2.0"));
    offer("0.2.0", package, shared().key.sign_b64(package));
    auto s = settings();
    s.exchange = [unsupported](const fs::path&, const fs::path&) { return unsupported; };
    std::vector<std::pair<fs::path, fs::path>> moves;
    s.move = [&moves](const fs::path& from, const fs::path& to) {
      moves.emplace_back(from, to);
      return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
    };
    restarted_.reset();
    EXPECT_EQ(install(s), "installed 0.2.0");
    EXPECT_EQ(restarted_, app_ / "tarnow-belfry");
    EXPECT_EQ(run_installed(), "0.2.0\n");
    ASSERT_EQ(moves.size(), 2u);
    EXPECT_EQ(moves[0].first, app_);  // the installed folder aside first,
    EXPECT_EQ(moves[1].second, app_); // then the new one into its place
    EXPECT_EQ(siblings(), std::vector<std::string>{"tarnow-belfry"});
  }
}

// A crash between the two moves leaves no installed folder; the installed
// launcher puts a whole one back from the staging folder before the program
// runs (the new version when the update marked it whole and on the disk),
// and only from a staging folder that an update made and no longer holds.
TEST_F(Updater, TheLauncherPutsAFolderBackAfterACrashBetweenTheTwoMoves) {
  const std::string package = make_tar_gz(app_folder_entries("top", "0.2.0"));
  offer("0.2.0", package, shared().key.sign_b64(package));
  const fs::path prefix = app_.parent_path().parent_path();
  const fs::path launcher = prefix / "bin" / "tarnow-belfry";
  fs::create_directories(launcher.parent_path());
  fs::copy_file(fs::path(TARNOW_SOURCE_RESOURCE_DIR).parent_path() / "cmake" / "launcher.sh", launcher);
  ::chmod(launcher.c_str(), 0755);
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);

  struct Case {
    const char* name;
    std::function<void(const fs::path& staging)> arrange;
    std::string started;  // what the program printed; empty: none was put back
    const char* from;     // the staging folder's part put back
  };
  int held = -1;
  const Case cases[] = {
      {"the new folder whole and on the disk", [](const fs::path&) {}, "0.2.0\n", "new"},
      {"the new folder not marked whole", [](const fs::path& st) { fs::remove(st / "ready"); }, "0.1.38\n", "old"},
      {"its install still running", [&](const fs::path& st) {
         held = ::open((st / "owner").c_str(), O_RDWR | O_CLOEXEC);
         ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
       }, "", nullptr},
      {"not an update's staging folder", [](const fs::path& st) { base::testing::write_file(st / "owner", "mine\n"); },
       "", nullptr},
      {"the installs' lock file a link", [&](const fs::path&) {
         const fs::path lock = app_.parent_path() / ".tarnow-belfry.install-lock";
         fs::remove(lock);
         fs::create_symlink(home_.root() / "elsewhere", lock);
       }, "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(app_.parent_path());
    make_old_installation(app_);
    const auto killed = play("killed-between-moves", self, app_);
    ASSERT_FALSE(killed.exited) << killed.out << killed.err;
    ASSERT_EQ(killed.signal, SIGKILL);
    ASSERT_FALSE(fs::exists(app_));
    // The staging folder, and the lock file that the killed install held.
    const fs::path lock = app_.parent_path() / ".tarnow-belfry.install-lock";
    fs::path staging;
    for (const auto& e : fs::directory_iterator(app_.parent_path()))
      if (e.path() != lock) staging = e.path();
    EXPECT_EQ(listing(app_.parent_path()), ".tarnow-belfry.install-lock " + staging.filename().string());
    EXPECT_EQ(listing(staging), "new old owner ready");
    c.arrange(staging);

    platform::Command start;
    start.program = launcher.string();
    start.timeout = std::chrono::seconds(120);
    auto out = platform::runner().run(start);
    ASSERT_TRUE(out.ok()) << out.error();
    if (held >= 0) ::close(held);
    held = -1;
    if (c.started.empty()) {
      EXPECT_FALSE(out->success());
      EXPECT_NE(out->err.find("[launcher] " + app_.string() + " is missing"), std::string::npos) << out->err;
      EXPECT_FALSE(fs::exists(app_));
      EXPECT_TRUE(fs::exists(staging / "old" / "tarnow-belfry.app-folder")) << "left as it was";
      continue;
    }
    EXPECT_TRUE(out->success()) << out->err;
    EXPECT_EQ(out->out, c.started);
    std::string version = c.started;
    version.pop_back();
    EXPECT_NE(out->err.find("[launcher] an update was cut short with no application folder in place: put back "
                            "version " + version + " from " + (staging / c.from).string() + "\n"),
              std::string::npos)
        << out->err;
    EXPECT_EQ(run_installed(), c.started);
    EXPECT_FALSE(fs::exists(lock)) << "the launcher lets go of the lock as an install does";
    // The next install's clean-up removes what is left.
    updater::remove_leftover_staging(app_);
    EXPECT_EQ(siblings(), std::vector<std::string>{"tarnow-belfry"});
  }
}

TEST_F(Updater, PackageLabelledGzipIsVerifiedAsTheBytesSent) {
  // Servers label a .tar.gz "Content-Encoding: gzip"; the manifest too may come
  // compressed.
  const std::string package = make_tar_gz(app_folder_entries("top", "0.2.0"));
  offer("0.2.0", package, shared().key.sign_b64(package));
  nlohmann::json m = {{"version", "0.2.0"},
                      {"platforms",
                       {{"linux-x86_64",
                         {{"url", server_->url("/pkg.tar.gz")}, {"signature", shared().key.sign_b64(package)}}}}}};
  Route manifest{200, "OK", gzip(m.dump())};
  manifest.content_encoding = "gzip";
  server_->route(kManifestPath, manifest);
  Route labelled{200, "OK", package};
  labelled.content_encoding = "gzip";
  server_->route("/pkg.tar.gz", labelled);
  EXPECT_EQ(install(settings()), "installed 0.2.0");
  EXPECT_EQ(run_installed(), "0.2.0\n");
  const auto seen = server_->seen();
  ASSERT_EQ(seen.size(), 2u);
  for (auto r : seen) EXPECT_EQ(r.headers["accept-encoding"], "identity") << r.path;
}

TEST_F(Updater, TricklingServersEndInTheTimeLimit) {
  // 20 bytes a second: above the low-speed abort, far below finishing.
  const auto trickle = std::chrono::milliseconds(50);
  const std::string package = make_tar_gz(app_folder_entries("top", "0.2.0"));
  offer("0.2.0", package, shared().key.sign_b64(package));
  auto s = settings();
  s.manifest_time_limit = std::chrono::milliseconds(1500);
  s.package_time_limit = std::chrono::seconds(2);

  Route slow_manifest{200, "OK", nlohmann::json({{"version", "0.2.0"}, {"url", "https://x"}, {"signature", "s"}}).dump()};
  slow_manifest.trickle = trickle;
  server_->route("/slow.json", slow_manifest);
  auto check = s;
  check.endpoints = {server_->url("/slow.json")};
  auto start = std::chrono::steady_clock::now();
  auto c = updater::check_for_updates(check);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().rfind("error sending request for url (" + server_->url("/slow.json") +
                               "): the server did not send the whole answer within 1500 ms (",
                           0),
            0u)
      << c.error();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));

  Route slow_package{200, "OK", package};
  slow_package.trickle = trickle;
  server_->route("/pkg.tar.gz", slow_package);
  start = std::chrono::steady_clock::now();
  const std::string r = install(s);
  EXPECT_NE(r.find("did not send the whole answer within 2 seconds"), std::string::npos) << r;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(run_installed(), "0.1.38\n");
  EXPECT_EQ(siblings(), std::vector<std::string>{"tarnow-belfry"});
  EXPECT_TRUE(updater::InstallTicket::take()) << "the install must give its ticket back";
}

TEST_F(Updater, LeftoverStagingFoldersGoAtTheNextInstall) {
  const fs::path lib = app_.parent_path();
  auto staging = [&](const std::string& suffix, const std::string& owner) {
    const fs::path d = lib / (".tarnow-belfry.update-" + suffix);
    base::testing::write_file(d / "new" / "tarnow-belfry", "#!/bin/sh\n");
    if (!owner.empty()) base::testing::write_file(d / "owner", owner);
    return d;
  };
  const std::string owner_text = "tarnow-belfry update staging folder\n";
  const fs::path crashed = staging("Ab3dE9", owner_text);           // its install ended: lock free
  const fs::path running = staging("RuN123", owner_text);           // an install still holds it
  const fs::path foreign = staging("xYz789", "something else\n");   // not an update's owner file
  const fs::path earlier = lib / ".tarnow-belfry.update-OLD000";    // an earlier version's: an app folder
  make_old_installation(earlier);
  const fs::path unknown = staging("nOwNeR", "");                   // no owner file, no application
  // No owner file, and the application an install moved in there: a removal
  // that took the owner file first and then stopped.
  make_old_installation(lib / ".tarnow-belfry.update-NeW000" / "new");
  make_old_installation(lib / ".tarnow-belfry.update-OlD000" / "old");
  const fs::path stray = lib / ".tarnow-belfry.update-StRaY0";    // and something else beside it: not ours
  make_old_installation(stray / "new");
  base::testing::write_file(stray / "notes.txt", "mine\n");
  const fs::path odd_name = staging("toolong7", owner_text);
  const fs::path elsewhere = home_.root() / "elsewhere";
  base::testing::write_file(elsewhere / "owner", owner_text);
  fs::create_directory_symlink(elsewhere, lib / ".tarnow-belfry.update-LiNk00");

  const int held = ::open((running / "owner").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);

  const std::string package = make_tar_gz(app_folder_entries("top", "0.2.0"));
  offer("0.2.0", package, shared().key.sign_b64(package));
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(install(settings()), "installed 0.2.0");
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(run_installed(), "0.2.0\n");
  // Each folder as it is: removed for what it was left by, or left for what
  // it holds.
  const std::pair<fs::path, std::string> told[] = {
      {crashed, "removed %s, left by an install that did not finish"},
      {earlier, "removed %s, left by an earlier version's update"},
      {lib / ".tarnow-belfry.update-NeW000", "removed %s, an application folder left by an install whose clean-up did not finish"},
      {lib / ".tarnow-belfry.update-OlD000", "removed %s, an application folder left by an install whose clean-up did not finish"},
      {stray, "left %s: it holds no owner file, and more than an update's new/ and old/ folders"},
      {unknown, "left %s: it holds no owner file, and no application folder in it or in its new/ or old/"},
      {foreign, "left %s: its owner file is not an update's"},
      {lib / ".tarnow-belfry.update-LiNk00", "left %s: not a folder of this user"},
  };
  for (const auto& [dir, line] : told) {
    std::string expected = "[updater] " + line + "\n";
    expected.replace(expected.find("%s"), 2, dir.string());
    EXPECT_NE(said.find(expected), std::string::npos) << expected << "in:\n" << said;
  }
  auto left = siblings();
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".tarnow-belfry.update-LiNk00", ".tarnow-belfry.update-RuN123",
                                            ".tarnow-belfry.update-StRaY0", ".tarnow-belfry.update-nOwNeR",
                                            ".tarnow-belfry.update-toolong7", ".tarnow-belfry.update-xYz789",
                                            "tarnow-belfry"}));
  EXPECT_TRUE(fs::exists(elsewhere / "owner")) << "a link's target is never touched";

  // Once its install ends, the held one goes too.
  ::close(held);
  updater::remove_leftover_staging(app_);
  EXPECT_FALSE(fs::exists(running));
  EXPECT_TRUE(fs::exists(foreign));
}

TEST_F(Updater, AFullDiskFailsTheInstallAndKeepsTheOldOne) {
  // The package unpacks to 1 MiB; the file system has 256 KiB.
  auto entries = app_folder_entries("top", "0.2.0");
  entries.insert(entries.begin() + 1, {"top/resources/big", TarEntry::File, std::string(1 << 20, 'b')});
  const std::string package = make_tar_gz(entries);
  offer("0.2.0", package, shared().key.sign_b64(package));
  const fs::path mount_point = home_.root() / "small";
  fs::create_directories(mount_point);
  std::error_code ec;
  const auto out = play("full-disk", fs::read_symlink("/proc/self/exe", ec), mount_point);
  if (out.exited && out.exit_code == 77) {
    if (base::testing::engines_required())
      FAIL() << "this run requires the full-disk test, but it " << out.out;
    GTEST_SKIP() << "no small file system here: " << out.out;
  }
  ASSERT_TRUE(out.success()) << out.out << out.err;
  auto r = part_report(out.out);
  EXPECT_NE(r["answer"].find("No space left on device"), std::string::npos) << out.out << out.err;
  EXPECT_EQ(r["restarted"], "");
  EXPECT_EQ(r["old program"], "0.1.38");
  EXPECT_EQ(r["beside it"], "tarnow-belfry") << "the staging folder must go";
}

TEST_F(Updater, AnOldFolderThatCannotGoIsInTheAnswerAndGoesNextTime) {
  const std::string package = make_tar_gz(app_folder_entries("top", "0.2.0"));
  offer("0.2.0", package, shared().key.sign_b64(package));
  const fs::path mount_point = home_.root() / "busy";
  fs::create_directories(mount_point);
  std::error_code ec;
  const auto out = play("old-folder-stays", fs::read_symlink("/proc/self/exe", ec), mount_point);
  if (out.exited && out.exit_code == 77) {
    if (base::testing::engines_required())
      FAIL() << "this run requires the old-folder test, but it " << out.out;
    GTEST_SKIP() << "no mount namespace here: " << out.out;
  }
  ASSERT_TRUE(out.success()) << out.out << out.err;
  auto r = part_report(out.out);
  EXPECT_EQ(r["answer"], "installed 0.2.0") << out.out << out.err;
  EXPECT_EQ(r["program"], "0.2.0");
  const std::string staging = r["staging"];
  ASSERT_FALSE(staging.empty()) << out.out;
  // No restart: it would end the process before the answer could say
  // where the old folder stays.
  EXPECT_EQ(r["restarted"], "");
  EXPECT_EQ(r["message"],
            "Đã cài đặt phiên bản 0.2.0; hãy đóng và mở lại ứng dụng để dùng phiên bản mới. Không xóa được thư mục "
            "của phiên bản cũ (cannot remove " + staging + "/new: Device or resource busy (os error 16)); lần cập "
            "nhật sau sẽ xóa nó.");
  // The owner file goes last: the next install still knows the folder for its own.
  EXPECT_EQ(r["staging holds"], "new owner");
  EXPECT_EQ(r["after the next clean-up"], "tarnow-belfry");
}

// The new version is in place when the restart must wait for a rebuild that
// began meanwhile, too long: installed, not failed.
TEST_F(Updater, ARestartHeldTooLongByARebuildAnswersInstalled) {
  const std::string package = make_tar_gz(app_folder_entries("top", "0.2.0"));
  offer("0.2.0", package, shared().key.sign_b64(package));
  auto s = settings();
  std::shared_ptr<docker::container::InflightGuard> rebuild;
  s.exchange = [&rebuild](const fs::path& a, const fs::path& b) {
    rebuild = std::make_shared<docker::container::InflightGuard>(docker::container::mark_inflight({"tbtest-late-vm"}));
    return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0 ? 0 : errno;
  };
  auto r = updater::install_update(
      s, [this](const fs::path& p) -> base::Status {
        restarted_ = p;
        return base::err("restart recorded");
      },
      std::chrono::milliseconds(100));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(updater::to_json(*r).dump(),
            R"({"status":"installed","version":"0.2.0","message":"Đã cài đặt phiên bản 0.2.0; phiên bản mới sẽ chạy từ lần khởi động sau: một sandbox vẫn đang được dựng lại."})");
  EXPECT_FALSE(restarted_);
  EXPECT_EQ(run_installed(), "0.2.0\n");
  EXPECT_EQ(siblings(), std::vector<std::string>{"tarnow-belfry"});
}

TEST_F(Updater, AfterARestartThatDidNotHappenASecondInstallWorks) {
  // This test program becomes the installed application's program.
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  ASSERT_FALSE(ec) << ec.message();
  fs::remove(app_ / "tarnow-belfry");
  fs::create_hard_link(self, app_ / "tarnow-belfry", ec);
  if (ec) fs::copy_file(self, app_ / "tarnow-belfry");
  const std::string package = make_tar_gz(app_folder_entries("top", "0.2.0"));
  offer("0.2.0", package, shared().key.sign_b64(package));
  const std::string newer = make_tar_gz(app_folder_entries("top", "0.3.0"));
  server_->route("/pkg3.tar.gz", Route{200, "OK", newer});
  server_->route(kNewerManifestPath,
                 Route{200, "OK",
                       nlohmann::json({{"version", "0.3.0"},
                                       {"url", server_->url("/pkg3.tar.gz")},
                                       {"signature", shared().key.sign_b64(newer)}})
                           .dump()});

  const auto out = play("installed", app_ / "tarnow-belfry");
  ASSERT_TRUE(out.success()) << out.out << out.err;
  auto r = part_report(out.out);
  // In place, not restarted: the answer says so, with the reason, not as a failure.
  EXPECT_EQ(r["first"], "installed 0.2.0") << out.err;
  EXPECT_EQ(r["first message"],
            "Đã cài đặt phiên bản 0.2.0 nhưng không khởi động lại được ứng dụng (could not restart the application: "
            "Exec format error (os error 8)). Hãy đóng và mở lại ứng dụng để dùng phiên bản mới.");
  // The folder it started from, never the source tree of the build machine.
  EXPECT_EQ(r["resources"], (app_ / "resources").string());
  // The version now in place is not offered, nor installed, again.
  EXPECT_EQ(r["offered again"], "nothing");
  EXPECT_EQ(r["second"], updater::kNoUpdate) << out.err;
  // A newer one still installs, and restarts.
  EXPECT_EQ(r["newer"], "installed 0.3.0") << out.err;
  EXPECT_EQ(r["restarted"], (app_ / "tarnow-belfry").string());
  EXPECT_EQ(run_installed(), "0.3.0\n");
  EXPECT_EQ(siblings(), std::vector<std::string>{"tarnow-belfry"});
}

}  // namespace
