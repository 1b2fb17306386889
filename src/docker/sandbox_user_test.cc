#include "docker/sandbox_user.h"

#include <gtest/gtest.h>

#include "docker/container.h"
#include "docker/create.h"
#include "platform/fake_runner.h"

namespace docker::container {
namespace {

using Strings = std::vector<std::string>;
using platform::FakeRunner;

// The other unit tests expect the create arguments of a root run, whoever
// runs them: a desktop user's run would add that user's ids, and ask their
// fake engines how Docker maps ids. The tests below ask for a given user's ids
// directly, or set their own.
class IdsOfARootRun : public ::testing::Environment {
 public:
  void SetUp() override { ids_.emplace(std::optional<SandboxUserIds>()); }
  void TearDown() override { ids_.reset(); }

 private:
  std::optional<ScopedSandboxUserIds> ids_;
};
const auto* const kIdsOfARootRun = ::testing::AddGlobalTestEnvironment(new IdsOfARootRun);

TEST(SandboxUserIds, OnlyADesktopUserOnDockerThatKeepsHostIdsGetsIdsOfItsOwn) {
  struct Case {
    uid_t uid;
    gid_t gid;
    ContainerRuntime rt;
    bool engine_maps_ids;
    std::optional<SandboxUserIds> want;
  };
  const Case cases[] = {
      {0, 0, ContainerRuntime::Docker, false, std::nullopt},     // root: the image's ubuntu as ever
      {0, 1001, ContainerRuntime::Docker, false, std::nullopt},  // root with another group: still root
      {1001, 1001, ContainerRuntime::Docker, false, SandboxUserIds{1001, 1001}},
      {1000, 1000, ContainerRuntime::Docker, false, SandboxUserIds{1000, 1000}},
      {1001, 100, ContainerRuntime::Docker, false, SandboxUserIds{1001, 100}},  // a shared primary group
      {1001, 0, ContainerRuntime::Docker, false, SandboxUserIds{1001, 0}},      // root's group: the script decides
      {1001, 1001, ContainerRuntime::Docker, true, std::nullopt},               // rootless Docker maps ids itself
      {1001, 1001, ContainerRuntime::Podman, false, std::nullopt},              // so does Podman run by the user
  };
  for (const auto& c : cases) {
    auto got = sandbox_user_ids_for(c.uid, c.gid, c.rt, c.engine_maps_ids);
    EXPECT_EQ(got.has_value(), c.want.has_value()) << c.uid << ":" << c.gid;
    if (got && c.want) {
      EXPECT_EQ(*got, *c.want) << c.uid << ":" << c.gid;
    }
  }
}

// What Docker's `info` prints for {{json .SecurityOptions}}: a rootful daemon
// as measured here, a rootless and a userns-remap one as they describe
// themselves, and texts that are no such answer.
TEST(SandboxUserIds, TheSecurityOptionsTellWhetherDockerRemapsIds) {
  struct Case {
    std::string text;
    std::optional<bool> want;
  };
  const std::vector<Case> cases = {
      {R"(["name=seccomp,profile=default"])", false},
      {R"(["name=apparmor","name=seccomp,profile=builtin","name=cgroupns"])", false},
      {R"([])", false},
      {"null", false},
      {R"(["name=seccomp,profile=builtin","name=rootless","name=cgroupns"])", true},
      {R"(["name=seccomp,profile=default","name=userns"])", true},
      {R"(["name=seccomp,profile=default, name=rootless"])", true},
      {R"(["name=rootlessness","profile=rootless","rootless"])", false},  // only the option's own name counts
      {"", std::nullopt},
      {"Cannot connect to the Docker daemon", std::nullopt},
      {R"({"SecurityOptions":["name=rootless"]})", std::nullopt},
      {R"(["name=seccomp", 7])", std::nullopt},
      {R"(["name=seccomp")", std::nullopt},
      {"[\"" + std::string(70000, 'x') + "\"]", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(security_options_map_ids(c.text), c.want) << c.text.substr(0, 80);
  }
}

// The whole decision for a desktop user, the engine's answer coming from the
// fake runner: ids only when Docker answers that it keeps the host's ids; a
// rootless answer, a failing, hanging or unreadable one give none.
TEST(SandboxUserIds, ADesktopUserGetsIdsOnlyWhenDockerSaysItKeepsTheHostsIds) {
  ScopedQueryRuntime docker(ContainerRuntime::Docker);
  struct Case {
    const char* what;
    base::Result<platform::Output> answer;
    std::optional<SandboxUserIds> want;
  };
  const std::vector<Case> cases = {
      {"rootful", FakeRunner::ok("[\"name=seccomp,profile=default\"]\n"), SandboxUserIds{1001, 1002}},
      {"rootless", FakeRunner::ok("[\"name=seccomp,profile=builtin\",\"name=rootless\",\"name=cgroupns\"]\n"),
       std::nullopt},
      {"userns-remap", FakeRunner::ok("[\"name=seccomp,profile=default\",\"name=userns\"]\n"), std::nullopt},
      {"engine down", FakeRunner::exit_with(1, "", "Cannot connect to the Docker daemon"), std::nullopt},
      {"no answer in time", FakeRunner::timed_out_output(), std::nullopt},
      {"program missing", base::Result<platform::Output>(base::err("No such file or directory")), std::nullopt},
      {"garbage", FakeRunner::ok("<no value>\n"), std::nullopt},
  };
  for (const auto& c : cases) {
    FakeRunner fake;
    auto answer = c.answer;
    fake.on_call({"info"}, [answer](const platform::Command&) { return answer; });
    platform::ScopedRunner scope(fake);
    auto got = sandbox_user_ids_as(1001, 1002);
    EXPECT_EQ(got.has_value(), c.want.has_value()) << c.what;
    if (got && c.want) {
      EXPECT_EQ(*got, *c.want) << c.what;
    }
    const auto calls = fake.calls();
    ASSERT_EQ(calls.size(), 1u) << c.what;
    EXPECT_EQ(calls[0].args, (Strings{"info", "--format", "{{json .SecurityOptions}}"})) << c.what;
    ASSERT_TRUE(calls[0].timeout.has_value()) << c.what;
    EXPECT_EQ(*calls[0].timeout, std::chrono::milliseconds(SECURITY_OPTIONS_LIMIT)) << c.what;
  }
}

TEST(SandboxUserIds, RootAndPodmanNeedNoQuery) {
  FakeRunner fake;
  platform::ScopedRunner scope(fake);
  {
    ScopedQueryRuntime docker(ContainerRuntime::Docker);
    EXPECT_EQ(sandbox_user_ids_as(0, 0), std::nullopt);
  }
  {
    ScopedQueryRuntime podman(ContainerRuntime::Podman);
    EXPECT_EQ(sandbox_user_ids_as(1001, 1002), std::nullopt);
  }
  EXPECT_TRUE(fake.calls().empty());
}

TEST(SandboxUserIds, TheIdsReachTheContainerAsItsEnvironment) {
  EXPECT_EQ(sandbox_user_args(std::nullopt), Strings{});
  EXPECT_EQ(sandbox_user_args(SandboxUserIds{1001, 1002}),
            (Strings{"-e", "SANDBOX_UID=1001", "-e", "SANDBOX_GID=1002"}));
}

TEST(SandboxUserIds, ANewContainerCarriesTheIdsJustBeforeItsOwnerLabelAndImage) {
  {
    ScopedSandboxUserIds ids(SandboxUserIds{1001, 1002});
    const Strings args = create_args("box", "img", {{"/src/proj", "/home/ubuntu/proj"}}, 20000);
    ASSERT_EQ(args.size(), 24u);
    EXPECT_EQ(Strings(args.begin() + 15, args.end() - 3),
              (Strings{"-v", "/src/proj:/home/ubuntu/proj", "-e", "SANDBOX_UID=1001", "-e", "SANDBOX_GID=1002"}));
    EXPECT_EQ(args[21], "--label");
  }
  ScopedSandboxUserIds none(std::nullopt);
  const Strings args = create_args("box", "img", {}, 20000);
  ASSERT_EQ(args.size(), 18u);
  EXPECT_EQ(args.back(), "img");
  EXPECT_EQ(args[14], "tarnow-belfry-sshkeys-box:/etc/ssh/host_keys");
}

}  // namespace
}  // namespace docker::container
