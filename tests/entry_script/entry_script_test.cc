// The sandbox image's entry script, run as the main process of containers of
// the shipped template on the real engine: ubuntu takes the ids a container
// carries (SANDBOX_UID, SANDBOX_GID) and the home's files follow; a start
// stopped in the middle of that is finished by the next one; an id the image
// already gives to another account or group never ends up shared; and what is
// mounted below the home keeps the owners it has. Everything is looked at from
// outside the script: the account files, `find` and `stat` inside, and the
// host's own view of the bind mounts.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/test_engines.h"
#include "base/test_home.h"
#include "base/text.h"
#include "docker/cli.h"
#include "docker/probe.h"
#include "platform/fake_runner.h"
#include "platform/process.h"

namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;
using base::testing::write_file;

platform::Output engine(Strings args, std::chrono::seconds limit = std::chrono::seconds(120)) {
  platform::Command cmd = docker::cli::engine_cmd(std::move(args));
  cmd.timeout = limit;
  return platform::output_of(platform::runner(), cmd);
}

std::string engine_text(Strings args) { return text::decode_trimmed(engine(std::move(args)).out); }

// Owner and group of a path as the host sees it, "uid:gid" ("" when missing).
std::string host_owner(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return "";
  return std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid);
}

// Stands in for chown and chgrp in front of the real ones (both names are
// mounted over it). While /hook/hold exists, the first call does its work and
// every later one marks /hook/reached and never returns: a start held in the
// middle of the ownership change, for as long as the test needs to stop it.
constexpr const char* HOLDING_OWNER_TOOL = R"(#!/bin/sh
name=${0##*/}
if [ -e /hook/hold ]; then
  if [ -e /hook/first-done ]; then
    : > /hook/reached
    exec sleep 100000
  fi
  : > /hook/first-done
fi
PATH=/usr/sbin:/usr/bin:/sbin:/bin exec "$name" "$@"
)";

class EntryScript : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!docker::probe::daemon_running()) TARNOW_ENGINE_MISSING("no container engine answers");
    if (!engine({"image", "inspect", "ubuntu:24.04"}).success())
      TARNOW_ENGINE_MISSING("base image ubuntu:24.04 missing");
    tag_ = "tbtest-entry-" + std::to_string(::getpid());
    image_ = tag_ + ":local";
    auto built = engine({"build", "-q", "-t", image_, SHIPPED_RESOURCE_DIR}, std::chrono::seconds(1200));
    ASSERT_TRUE(built.success()) << text::decode_lossy(built.err);
    built_ = true;
    std::string tmpl = (fs::temp_directory_path() / (tag_ + "-XXXXXX")).string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    host_ = tmpl;
    fs::permissions(host_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
  }

  void TearDown() override {
    for (const auto& c : containers_) engine({"rm", "-f", c});
    // The host folders hold files of other owners, which only root removes.
    if (!host_.empty() && built_) {
      engine({"run", "--rm", "--entrypoint", "find", "-v", host_.string() + ":/scratch", image_, "/scratch",
              "-mindepth", "1", "-delete"});
    }
    for (const auto& v : volumes_) engine({"volume", "rm", "-f", v});
    // Its build shares the template's intermediate images with whatever else
    // builds the template at the same time (the sandbox image of the journey
    // tests): removing the parents with the tag would pull them from under
    // that build.
    if (built_) engine({"rmi", "--no-prune", image_});
    if (!host_.empty()) {
      std::error_code ec;
      fs::remove_all(host_, ec);
    }
  }

  std::string container(const std::string& what) {
    containers_.push_back(tag_ + "-" + what);
    return containers_.back();
  }
  std::string volume(const std::string& what) {
    volumes_.push_back(tag_ + "-" + what);
    return volumes_.back();
  }
  fs::path host_folder(const std::string& what) {
    fs::path p = host_ / what;
    fs::create_directories(p);
    return p;
  }

  // Runs `script` as root in a throwaway container of the image with `mounts`
  // ("-v" values), to lay out files and owners before a test's start.
  void prepare(const Strings& mounts, const std::string& script) {
    Strings args = {"run", "--rm", "--entrypoint", "bash"};
    for (const auto& m : mounts) args.insert(args.end(), {"-v", m});
    args.insert(args.end(), {image_, "-c", "set -e; " + script});
    auto r = engine(args);
    ASSERT_TRUE(r.success()) << text::decode_lossy(r.err);
  }

  // Starts a container of the image with its own entry script.
  void start(const std::string& name, const Strings& env, const Strings& mounts) {
    Strings args = {"run", "-d", "--name", name};
    for (const auto& e : env) args.insert(args.end(), {"-e", e});
    for (const auto& m : mounts) args.insert(args.end(), {"-v", m});
    args.push_back(image_);
    auto r = engine(args);
    ASSERT_TRUE(r.success()) << text::decode_lossy(r.err);
  }

  // The entry script ends by becoming sshd: until then it is not done.
  void wait_for_sshd(const std::string& name) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (std::chrono::steady_clock::now() < deadline) {
      if (engine_text({"exec", name, "cat", "/proc/1/comm"}) == "sshd") return;
      if (engine_text({"inspect", "--format", "{{.State.Running}}", name}) == "false") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    auto logs = engine({"logs", name});
    FAIL() << name << " did not reach sshd; its log:\n" << text::decode_lossy(logs.out) << text::decode_lossy(logs.err);
  }

  std::string in(const std::string& name, const std::string& script) {
    return engine_text({"exec", name, "bash", "-c", script});
  }
  std::string log_of(const std::string& name) {
    auto logs = engine({"logs", name});
    return text::decode_lossy(logs.out) + text::decode_lossy(logs.err);
  }

  std::string tag_, image_;
  bool built_ = false;
  fs::path host_;
  Strings containers_, volumes_;
};

// A home of some size, all the image's ubuntu's (1000:1000), with a link that
// leads out of the home.
constexpr const char* IMAGE_USERS_HOME =
    "mkdir -p /home/ubuntu/work/deep /home/ubuntu/.ssh; "
    "for i in $(seq 1 300); do echo $i > /home/ubuntu/work/file$i; done; "
    "touch /home/ubuntu/work/deep/inner /home/ubuntu/.ssh/authorized_keys; "
    "ln -s /etc/hostname /home/ubuntu/link-out; "
    "chown -R -h 1000:1000 /home/ubuntu";

TEST_F(EntryScript, AStartStoppedDuringTheOwnershipChangeIsFinishedByTheNext) {
  const std::string home = volume("home");
  prepare({home + ":/home/ubuntu"}, IMAGE_USERS_HOME);
  const fs::path hook = host_folder("hook");
  write_file(hook / "owner-tool", HOLDING_OWNER_TOOL);
  fs::permissions(hook / "owner-tool", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                           fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(hook, fs::perms::all);
  write_file(hook / "hold", "");

  const std::string box = container("resume");
  const std::string tool = (hook / "owner-tool").string();
  start(box, {"SANDBOX_UID=1001", "SANDBOX_GID=1002"},
        {home + ":/home/ubuntu", hook.string() + ":/hook", tool + ":/usr/local/bin/chown:ro",
         tool + ":/usr/local/bin/chgrp:ro"});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (!fs::exists(hook / "reached") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(fs::exists(hook / "reached")) << "the start never reached its second ownership change:\n"
                                            << log_of(box);
  // Held half-way: part of the home has a new id, part still an old one.
  const std::string changed = in(box, "find /home/ubuntu \\( -user 1001 -o -group 1002 \\) | wc -l");
  const std::string unchanged = in(box, "find /home/ubuntu \\( -user 1000 -o -group 1000 \\) | wc -l");
  ASSERT_NE(changed, "0");
  ASSERT_NE(unchanged, "0");

  // Stopped as the application stops a sandbox, then started with nothing held.
  ASSERT_TRUE(engine({"stop", "-t", "2", box}).success());
  fs::remove(hook / "hold");
  ASSERT_TRUE(engine({"start", box}).success());
  wait_for_sshd(box);

  EXPECT_EQ(in(box, "echo $(id -u ubuntu):$(id -g ubuntu)"), "1001:1002");
  EXPECT_EQ(in(box, "find /home/ubuntu \\( ! -user 1001 -o ! -group 1002 \\) -printf '%p %u:%g\\n' | head -n 5"), "");
  EXPECT_EQ(in(box, "stat -c %u:%g /etc/hostname"), "0:0") << "a link was followed out of the home";
  EXPECT_EQ(in(box, "sudo -u ubuntu sh -c 'echo x > ~/work/file1 && touch ~/made && stat -c %u:%g ~/made'"),
            "1001:1002");
}

// Each id on its own: a uid that another account of the image has (root's 0,
// nobody's 65534) is not taken and ubuntu keeps its own; a gid that another
// group has (root's 0, users' 100) makes that group ubuntu's primary group
// while the group "ubuntu" keeps its id; a new gid renumbers the group
// "ubuntu". Values that are no id change nothing. Never do two accounts or
// two groups share an id, and the home is always ubuntu's, as ubuntu now is.
TEST_F(EntryScript, EveryIdCaseEndsWithOneAccountPerIdAndTheHomeFollowingUbuntu) {
  struct Case {
    std::string what;
    Strings env;
    std::string ids;           // ubuntu's uid:gid afterwards
    std::string ubuntu_group;  // the gid of the group named "ubuntu" afterwards
    std::string primary;       // the name of ubuntu's primary group afterwards
  };
  const std::vector<Case> cases = {
      {"own", {"SANDBOX_UID=1001", "SANDBOX_GID=1002"}, "1001:1002", "1002", "ubuntu"},
      {"gid0", {"SANDBOX_UID=1001", "SANDBOX_GID=0"}, "1001:0", "1000", "root"},
      {"gid100", {"SANDBOX_UID=1001", "SANDBOX_GID=100"}, "1001:100", "1000", "users"},
      {"uid0", {"SANDBOX_UID=0", "SANDBOX_GID=1002"}, "1000:1002", "1002", "ubuntu"},
      {"nobody", {"SANDBOX_UID=65534", "SANDBOX_GID=1002"}, "1000:1002", "1002", "ubuntu"},
      {"root", {"SANDBOX_UID=0", "SANDBOX_GID=0"}, "1000:0", "1000", "root"},
      {"same", {"SANDBOX_UID=1000", "SANDBOX_GID=1000"}, "1000:1000", "1000", "ubuntu"},
      {"zeros", {"SANDBOX_UID=01001", "SANDBOX_GID=001002"}, "1001:1002", "1002", "ubuntu"},
      {"gidonly", {"SANDBOX_GID=1002"}, "1000:1002", "1002", "ubuntu"},
      {"noids", {"SANDBOX_UID=1o01", "SANDBOX_GID=4294967295"}, "1000:1000", "1000", "ubuntu"},
      {"empty", {"SANDBOX_UID=", "SANDBOX_GID="}, "1000:1000", "1000", "ubuntu"},
  };
  // A fresh home volume gets the image's home, the image's ubuntu's.
  for (const auto& c : cases) start(container(c.what), c.env, {volume("home-" + c.what) + ":/home/ubuntu"});
  // One look per container: ubuntu's ids, the group "ubuntu"'s id, the
  // primary group's name, ids that two accounts or two groups share, the
  // first files of the home that are not ubuntu's, and what ubuntu makes.
  const std::string facts =
      "echo $(id -u ubuntu):$(id -g ubuntu); getent group ubuntu | cut -d: -f3; id -gn ubuntu; "
      "echo shared uids: $(cut -d: -f3 /etc/passwd | sort | uniq -d); "
      "echo shared gids: $(cut -d: -f3 /etc/group | sort | uniq -d); "
      "echo not ubuntu\\'s: $(find /home/ubuntu \\( ! -user \"$(id -u ubuntu)\" -o ! -group \"$(id -g ubuntu)\" \\) "
      "| head -n 5); "
      "sudo -u ubuntu sh -c 'touch ~/made && stat -c %u:%g ~/made'";
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string& box = containers_[i];
    SCOPED_TRACE(c.what);
    wait_for_sshd(box);
    EXPECT_EQ(in(box, facts), c.ids + "\n" + c.ubuntu_group + "\n" + c.primary +
                                  "\nshared uids:\nshared gids:\nnot ubuntu's:\n" + c.ids)
        << log_of(box);
  }
}

// A sandbox first made without ids (as a root run makes it), then made again
// over the same home with a desktop user's ids and three mounts below the
// home: a host folder below ~/.ssh, a host folder with a space in its path
// and another named volume (on the home volume's own file system, where
// staying on one file system alone would not stop at it). Their files belong
// to ubuntu's old ids and to another host user; all of them keep their owners,
// while everything else in the home becomes the new ids'.
TEST_F(EntryScript, WhatIsMountedBelowTheHomeKeepsItsOwnersWhenTheIdsChange) {
  const std::string home = volume("home");
  const std::string data = volume("data");
  const std::string first = container("first");
  start(first, {}, {home + ":/home/ubuntu"});
  wait_for_sshd(first);
  ASSERT_EQ(in(first, "echo $(id -u ubuntu):$(id -g ubuntu)"), "1000:1000");
  ASSERT_TRUE(engine({"rm", "-f", first}).success());

  const fs::path keys = host_folder("keys");
  const fs::path proj = host_folder("proj dir");
  prepare({home + ":/home/ubuntu", keys.string() + ":/keys", proj.string() + ":/proj", data + ":/data"},
          "mkdir -p /home/ubuntu/.ssh; touch /home/ubuntu/.ssh/authorized_keys; chown -R 1000:1000 /home/ubuntu/.ssh; "
          "mkdir /keys/sub; touch /keys/mine /keys/sub/deeper /keys/theirs; "
          "chown 1000:1000 /keys /keys/mine /keys/sub /keys/sub/deeper; chown 4242:4243 /keys/theirs; "
          "touch /proj/mine /proj/theirs; chown 1000:1000 /proj /proj/mine; chown 4242:4243 /proj/theirs; "
          "touch /data/mine; chown 1000:1000 /data /data/mine");

  const std::string box = container("second");
  start(box, {"SANDBOX_UID=1001", "SANDBOX_GID=1002"},
        {home + ":/home/ubuntu", keys.string() + ":/home/ubuntu/.ssh/shared",
         proj.string() + ":/home/ubuntu/proj dir", data + ":/home/ubuntu/data"});
  wait_for_sshd(box);
  ASSERT_EQ(in(box, "echo $(id -u ubuntu):$(id -g ubuntu)"), "1001:1002");

  const std::string owners =
      "cd /home/ubuntu && stat -c '%n %u:%g' .ssh/shared .ssh/shared/mine .ssh/shared/sub .ssh/shared/sub/deeper "
      ".ssh/shared/theirs 'proj dir' 'proj dir/mine' 'proj dir/theirs' data data/mine";
  EXPECT_EQ(in(box, owners),
            ".ssh/shared 1000:1000\n.ssh/shared/mine 1000:1000\n.ssh/shared/sub 1000:1000\n"
            ".ssh/shared/sub/deeper 1000:1000\n.ssh/shared/theirs 4242:4243\n"
            "proj dir 1000:1000\nproj dir/mine 1000:1000\nproj dir/theirs 4242:4243\n"
            "data 1000:1000\ndata/mine 1000:1000");
  for (const auto& [path, owner] : std::vector<std::pair<fs::path, std::string>>{
           {keys, "1000:1000"}, {keys / "mine", "1000:1000"}, {keys / "sub" / "deeper", "1000:1000"},
           {keys / "theirs", "4242:4243"}, {proj, "1000:1000"}, {proj / "theirs", "4242:4243"}})
    EXPECT_EQ(host_owner(path), owner) << path;
  EXPECT_EQ(in(box, "find /home/ubuntu -path /home/ubuntu/.ssh/shared -prune -o -path '/home/ubuntu/proj dir' "
                    "-prune -o -path /home/ubuntu/data -prune -o \\( ! -user 1001 -o ! -group 1002 \\) "
                    "-printf '%p %u:%g\\n' | head -n 5"),
            "");
}

}  // namespace
