#include "docker/sandbox_user.h"

#include <gtest/gtest.h>

#include "docker/recreate.h"

namespace docker::container {
namespace {

using Strings = std::vector<std::string>;

TEST(SandboxUserIds, OnlyADesktopUserOnDockerGetsIdsOfItsOwn) {
  struct Case {
    uid_t uid;
    gid_t gid;
    ContainerRuntime rt;
    std::optional<SandboxUserIds> want;
  };
  const Case cases[] = {
      {0, 0, ContainerRuntime::Docker, std::nullopt},         // root: the image's ubuntu as ever
      {0, 1001, ContainerRuntime::Docker, std::nullopt},      // root with another group: still root
      {1001, 1001, ContainerRuntime::Docker, SandboxUserIds{1001, 1001}},
      {1000, 1000, ContainerRuntime::Docker, SandboxUserIds{1000, 1000}},
      {1001, 100, ContainerRuntime::Docker, SandboxUserIds{1001, 100}},  // a shared primary group
      {1001, 1001, ContainerRuntime::Podman, std::nullopt},   // rootless Podman maps ids itself
  };
  for (const auto& c : cases) {
    auto got = sandbox_user_ids_for(c.uid, c.gid, c.rt);
    EXPECT_EQ(got.has_value(), c.want.has_value()) << c.uid << ":" << c.gid;
    if (got && c.want) {
      EXPECT_EQ(*got, *c.want) << c.uid << ":" << c.gid;
    }
  }
}

TEST(SandboxUserIds, TheIdsReachTheContainerAsItsEnvironment) {
  EXPECT_EQ(sandbox_user_args(std::nullopt), Strings{});
  EXPECT_EQ(sandbox_user_args(SandboxUserIds{1001, 1002}),
            (Strings{"-e", "SANDBOX_UID=1001", "-e", "SANDBOX_GID=1002"}));
}

TEST(SandboxUserIds, ANewContainerCarriesTheIdsJustBeforeItsImage) {
  {
    ScopedSandboxUserIds ids(SandboxUserIds{1001, 1002});
    const Strings args = create_args("box", "img", {{"/src/proj", "/home/ubuntu/proj"}}, 20000);
    ASSERT_EQ(args.size(), 22u);
    EXPECT_EQ(Strings(args.begin() + 15, args.end()),
              (Strings{"-v", "/src/proj:/home/ubuntu/proj", "-e", "SANDBOX_UID=1001", "-e", "SANDBOX_GID=1002", "img"}));
  }
  ScopedSandboxUserIds none(std::nullopt);
  const Strings args = create_args("box", "img", {}, 20000);
  ASSERT_EQ(args.size(), 16u);
  EXPECT_EQ(args.back(), "img");
  EXPECT_EQ(args[14], "tarnow-belfry-sshkeys-box:/etc/ssh/host_keys");
}

}  // namespace
}  // namespace docker::container
