/*
 * Tests the record layer on saved engine output and on built elements. record_of is run on real
 * Docker and Podman inspect samples, and the State.Error wording is classified into kinds.
 * inspect_record is driven through a FakeRunner that answers the engine calls, with queries pinned
 * to Docker. check_changeable is checked for its three refusals. testing::ContainerJson builds one
 * inspect element whose owner, label, id, status and error can be set, and testing::record_from
 * reads it as a record.
 */
#include "docker/container_record.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "docker/container.h"
#include "docker/inspect_fixture.h"
#include "platform/fake_runner.h"

namespace docker::container {
namespace {

using platform::FakeRunner;
using Folders = std::vector<state::SharedFolder>;

// inspect prints a JSON array, so the element is its first entry. An empty fixture fails the test
// here, and the parse after it then throws.
nlohmann::json fixture_element(const std::string& rel) {
  const std::string text = testing::engine_fixture(rel);
  EXPECT_FALSE(text.empty()) << rel;
  return nlohmann::json::parse(text)[0];
}

// What one inspect of real containers gives a rebuild. A stopped Docker
// container publishes nothing (its configured port is kept); Podman shows
// the binding in every state; with an IPv6 binding beside it, the one on
// 127.0.0.1 is the port the SSH configuration points at.
TEST(ContainerRecordOf, ReadsRealInspectOutput) {
  // The expected values of one sample: the start of its id, its state, its image as created, its
  // shared folders, and its configured and published SSH ports.
  struct Case {
    const char* file;
    const char* id_start;
    const char* status;
    const char* image;
    Folders binds;
    std::optional<uint16_t> configured, published;
  } cases[] = {
      {"docker/inspect-running.json", "cb4d7e431867", "running", "elab-sshd:1",
       {{"/Users/me/lab/bind", "/home/ubuntu/bind"}}, 42201, 42201},
      {"docker/inspect-created.json", "148c06c1e5ca", "created", "elab-sshd:1", {}, 42204, std::nullopt},
      {"docker/inspect-range-ipv6.json", "b2aae175f345", "running", "elab-sshd:1", {}, 42220, 42220},
      {"podman/inspect-running.json", "6e7ef5b89863", "running", "localhost/elab-sshd:1",
       {{"/Users/me/lab/bind", "/home/ubuntu/bind"}}, 42301, 42301},
      {"podman/inspect-created.json", "611d1ba3f858", "created", "localhost/elab-sshd:1", {}, 42304, 42304},
      {"podman/inspect-range-ipv6.json", "9ce8508fd751", "running", "localhost/elab-sshd:1", {}, 42322, 42320},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const ContainerRecord r = record_of(fixture_element(c.file), "elab");
    EXPECT_EQ(r.id.size(), 64u);
    // rfind from position 0 can only match at the start, so this checks that the full 64-character
    // id begins with the sample's short id.
    EXPECT_EQ(r.id.rfind(c.id_start, 0), 0u) << r.id;
    EXPECT_EQ(r.name, "elab");
    EXPECT_FALSE(r.labelled);  // the samples carry other labels
    EXPECT_EQ(r.owner, "");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.running, std::string(c.status) == "running");
    EXPECT_EQ(r.last_error, base::ErrorKind::Other);
    EXPECT_EQ(r.image, c.image);
    EXPECT_EQ(r.volumes, default_volumes("elab"));  // their volume is mounted elsewhere than the home
    EXPECT_EQ(r.binds, c.binds);
    EXPECT_EQ(r.configured_port, c.configured);
    EXPECT_EQ(r.published_port, c.published);
    EXPECT_EQ(r.ssh_port(), c.published ? c.published : c.configured);
  }
}

// The engine's last error is read once, into a kind: a port taken by another
// program or container, on either engine, is told from every other failure.
TEST(ContainerRecordOf, TellsAPortConflictAmongLastErrorsAndReadsTheLabels) {
  // The two conflict texts are worded differently, one by each engine. The last entry contains
  // "bind for" and still reads as Other, so the word "bind" alone never makes a conflict.
  const std::pair<std::string, base::ErrorKind> errors[] = {
      {"", base::ErrorKind::Other},
      {"driver failed programming external connectivity on endpoint x: Bind for 127.0.0.1:23000 failed: port is "
       "already allocated",
       base::ErrorKind::PortConflict},
      {"Error starting userland proxy: listen tcp4 127.0.0.1:23000: bind: address already in use",
       base::ErrorKind::PortConflict},
      {"error mounting \"/srv/a\" to rootfs: bind for /srv/a is not allowed", base::ErrorKind::Other},
  };
  for (const auto& [error, kind] : errors) {
    EXPECT_EQ(testing::record_from(testing::ContainerJson("box").error(error)).last_error, kind) << error;
  }
  // ContainerJson carries SANDBOX_LABEL unless told otherwise, so only the owner and the status
  // differ here. An "exited" status reads as not running.
  const ContainerRecord mine = testing::record_from(testing::ContainerJson("box").owner("1234").status("exited"));
  EXPECT_TRUE(mine.labelled);
  EXPECT_EQ(mine.owner, "1234");
  EXPECT_FALSE(mine.running);
  EXPECT_EQ(mine.id, testing::id_for("box"));
  EXPECT_FALSE(testing::record_from(testing::ContainerJson("box").labelled(false)).labelled);
}

// Each name gets its own exact answer. The runner scope installs the fake until the end of the
// test.
TEST(InspectRecord, NothingForANameNoContainerHoldsAndAnErrorForAnAnswerThatCannotBeRead) {
  FakeRunner f;
  ScopedQueryRuntime pin(ContainerRuntime::Docker);
  f.on_exact({"inspect", "box"}, FakeRunner::ok(testing::inspect_json(testing::ContainerJson("box"))));
  // The engine exits 1 for an unknown name but still prints an empty array. inspect_record treats
  // that as "no container", not as a failure.
  f.on_exact({"inspect", "gone"}, FakeRunner::exit_with(1, "[]", "Error: No such object: gone"));
  // The engine takes a name it does not know for the start of an id.
  f.on_exact({"inspect", "abc1234"}, FakeRunner::ok(testing::inspect_json(testing::ContainerJson("other"))));
  f.on_exact({"inspect", "text"}, FakeRunner::ok("not json"));
  f.on_exact({"inspect", "refused"}, FakeRunner::exit_with(1, "", "permission denied\n"));
  platform::ScopedRunner scope(f);

  auto box = inspect_record("box");
  ASSERT_TRUE(box.ok() && *box);
  EXPECT_EQ((*box)->id, testing::id_for("box"));
  for (const char* name : {"gone", "abc1234"}) {
    auto none = inspect_record(name);
    ASSERT_TRUE(none.ok()) << name;
    EXPECT_FALSE(none->has_value()) << name;
  }
  // Unparsable output and a refused command are both errors. A refused command's message carries
  // the engine's standard error with its trailing newline trimmed.
  const std::pair<const char*, const char*> unreadable[] = {
      {"text", "docker inspect text failed: the engine's answer is not a container description"},
      {"refused", "docker inspect refused failed: permission denied"},
  };
  for (const auto& [name, message] : unreadable) {
    auto r = inspect_record(name);
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error(), message);
  }
}

TEST(CheckChangeable, RefusesAnotherUsersAForeignOrAnIdlessContainer) {
  // Three cases pass: no owner value, this process's effective uid, and an empty value. Three are
  // refused: the next uid, a container without SANDBOX_LABEL, and an empty id. The last of these
  // is labelled and ours, so it reaches the id check.
  const std::pair<testing::ContainerJson, std::optional<std::string>> cases[] = {
      {testing::ContainerJson("box"), std::nullopt},
      {testing::ContainerJson("box").owner(std::to_string(::geteuid())), std::nullopt},
      {testing::ContainerJson("box").owner(""), std::nullopt},
      {testing::ContainerJson("box").owner(std::to_string(::geteuid() + 1)),
       "Sandbox \"box\" thuộc về một người dùng khác trên máy này nên không được thay đổi."},
      {testing::ContainerJson("box").labelled(false),
       "Container \"box\" không phải sandbox của ứng dụng này nên không được thay đổi."},
      {testing::ContainerJson("box").id(""), "docker inspect box failed: the engine's answer names no container"},
  };
  for (const auto& [container, refusal] : cases) {
    auto s = check_changeable(testing::record_from(container));
    // A passing status is compared as nullopt, and a refusal as its message text.
    EXPECT_EQ(s.ok() ? std::nullopt : std::optional<std::string>(s.error()), refusal);
  }
}

}  // namespace
}  // namespace docker::container
