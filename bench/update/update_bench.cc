// Peak resident memory while installing a 50 MB update package, against the
// resident memory of the same process when idle. The server runs in this
// process; the install runs in a child (this program again, with --child), so
// the server's copy of the package is not counted.
#include <sodium.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "platform/update_test_support.h"
#include "app/updater.h"

namespace {

using namespace update_testing;

// A /proc/self/status field in kB.
long status_kb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  return -1;
}

int child(char** argv) {
  updater::Settings s;
  s.endpoints = {argv[2]};
  s.pubkey = argv[3];
  s.ca_file = argv[4];
  s.executable = argv[5];
  s.current_version = "0.1.38";
  const long idle = status_kb("VmRSS:");
  const auto start = std::chrono::steady_clock::now();
  std::filesystem::path restarted;
  auto r = updater::install_update(s, [&](const std::filesystem::path& p) -> base::Status {
    restarted = p;
    return {};
  });
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!r.ok() || restarted.empty()) {
    std::fprintf(stderr, "install failed: %s\n", r.ok() ? "no restart" : r.error().c_str());
    return 1;
  }
  std::printf("%ld %ld %.3f\n", idle, status_kb("VmHWM:"), secs);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::strcmp(argv[1], "--child") == 0) return child(argv);
  if (sodium_init() < 0) return 1;
  base::testing::TempHome home("tbbench-update");
  TestCa ca(home.root() / "ca");
  MinisignKey key(home.root() / "key");
  HttpsServer server(ca);

  // 50 MB of incompressible content, so the package itself is about 50 MB.
  const size_t kPayload = 50u << 20;
  std::string blob(kPayload, '\0');
  randombytes_buf(blob.data(), blob.size());
  auto entries = app_folder_entries("tarnow-belfry-0.2.0-linux-x86_64", "0.2.0");
  for (int i = 0; i < 5; ++i)
    entries.push_back({"tarnow-belfry-0.2.0-linux-x86_64/resources/blob" + std::to_string(i), TarEntry::File,
                       blob.substr(i * (kPayload / 5), kPayload / 5)});
  blob.clear();
  blob.shrink_to_fit();
  const std::string package = make_tar_gz(entries);
  entries.clear();
  nlohmann::json manifest = {
      {"version", "0.2.0"},
      {"platforms", {{"linux-x86_64", {{"url", server.url("/pkg.tar.gz")}, {"signature", key.sign_b64(package)}}}}}};
  server.route("/latest.json", Route{200, "OK", manifest.dump()});
  server.route("/pkg.tar.gz", Route{200, "OK", package});

  const auto app = home.root() / "prefix" / "lib" / "tarnow-belfry";
  base::testing::write_file(app / "tarnow-belfry", "#!/bin/sh\necho 0.1.38\n");
  base::testing::write_file(app / "tarnow-belfry.app-folder", "marker\n");

  platform::Command c;
  std::error_code ec;
  c.program = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  c.args = {"--child", server.url("/latest.json"), key.pubkey_b64(), ca.ca_cert.string(), (app / "tarnow-belfry").string()};
  auto out = platform::runner().run(c);
  long idle = 0, peak = 0;
  double secs = 0;
  if (!out || !out->success() || std::sscanf(out->out.c_str(), "%ld %ld %lf", &idle, &peak, &secs) != 3) {
    std::fprintf(stderr, "update_bench: the install failed: %s\n", out ? out->err.c_str() : out.error().c_str());
    return 1;
  }
  const double pkg_mb = static_cast<double>(package.size()) / (1 << 20);
  const double extra_mb = static_cast<double>(peak - idle) / 1024;
  std::printf("package          %8.1f MB\n", pkg_mb);
  std::printf("idle (resident)  %8.1f MB\n", static_cast<double>(idle) / 1024);
  std::printf("peak (resident)  %8.1f MB\n", static_cast<double>(peak) / 1024);
  std::printf("peak - idle      %8.1f MB  (%.2f x the package)\n", extra_mb, extra_mb / pkg_mb);
  std::printf("install time     %8.2f s   (download, verify, unpack, exchange)\n", secs);
  return 0;
}
