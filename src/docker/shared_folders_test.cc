/*
 * Tests for sharing and unsharing host folders, renaming a sandbox and pushing its public key
 * again. Each test installs a FakeRunner for its scope, so every engine command is answered by
 * canned outputs and recorded for later checks. The FolderTest fixture points the state file and
 * the SSH configuration at a temporary home, so each test reads back exactly what the commands
 * wrote. The threaded tests hold a name's lock, or pause the fake inside a call, to check that
 * operations on the same names run one after the other.
 */
#include "docker/shared_folders.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/test_home.h"
#include "docker/container.h"
#include "docker/actions.h"
#include "docker/folder_commands.h"
#include "docker/inspect_fixture.h"
#include "docker/rebuild_lock.h"
#include "docker/recreate.h"
#include "docker/selection.h"
#include "platform/fake_runner.h"
#include "state/ssh_config.h"
#include "state/state.h"

namespace docker::container {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;
using base::testing::read_file;
using platform::FakeRunner;
using testing::labelled;

// Every engine argument list the fake recorded, in call order; most tests compare these lists
// whole, or filter them by verb.
std::vector<Args> engine_calls(const FakeRunner& fake) { return fake.engine_arg_lists(); }
// The engine calls of one verb, in order.
std::vector<Args> engine_calls_of(const FakeRunner& fake, const std::string& verb) {
  // Filters on the first argument, so each recorded list is taken to hold at least one element.
  std::vector<Args> out;
  for (auto& a : fake.engine_arg_lists())
    if (a[0] == verb) out.push_back(a);
  return out;
}

// A temporary HOME and data directory for one test, the previous ones restored after.
class FolderTest : public ::testing::Test {
 protected:
  // Runs before each TEST_F; the TempHome made here is destroyed with the fixture, which puts the
  // previous HOME back.
  void SetUp() override {
    (void)selection::active_runtime();  // measured before HOME moves
    env_.emplace("tbtest-folders");
    root_ = env_->root();
    fs::create_directories(root_ / "data" / "app");
    // The data directory is fixed under the temporary root, so state::save and state::load in this
    // test only touch files made for it; emitted events are discarded.
    app_.app_data_dir = [d = root_ / "data" / "app"]() -> std::optional<fs::path> { return d; };
    app_.resource_dir = [d = root_]() { return d; };
    app_.emit = [](const std::string&, const nlohmann::json&) {};
  }
  // Creates the folder before returning it, so host paths built with it pass check_host_path's
  // stat and reach the lock and the engine.
  fs::path dir(const std::string& rel) {
    fs::create_directories(root_ / rel);
    return root_ / rel;
  }
  // ASSERT_TRUE inside a helper ends only the helper, not the calling test, so a failed save shows
  // as a failure while the test goes on.
  void store(const std::vector<state::VmEntry>& vms) {
    state::AppState s;
    s.vms = vms;
    ASSERT_TRUE(state::save(app_, s).ok());
  }
  // On a load failure the failure is recorded and an empty state is returned, so the comparisons
  // that follow fail rather than read an error.
  state::AppState stored() {
    auto s = state::load(app_);
    EXPECT_TRUE(s.ok());
    return s.ok() ? *s : state::AppState{};
  }
  // An inspect answer with the given bind mounts and a published port binding.
  static std::string inspect_with(const std::vector<state::SharedFolder>& binds) {
    // The first mount is a volume at /home/ubuntu, and only the entries of type bind after it are
    // expected to count as shared folders.
    nlohmann::json mounts = nlohmann::json::array();
    mounts.push_back({{"Type", "volume"}, {"Name", "tarnow-belfry-home-box"}, {"Source", "/v"}, {"Destination", "/home/ubuntu"}});
    for (auto& b : binds) mounts.push_back({{"Type", "bind"}, {"Source", b.host_path}, {"Destination", b.vm_path}});
    nlohmann::json a = {{"Id", std::string(64, 'b')},
                        {"State", {{"Status", "running"}, {"Error", ""}}},
                        {"Config", {{"Labels", {{"us.halvorix.tarnow", "1"}}}}},
                        {"Mounts", mounts}};
    a["HostConfig"]["PortBindings"]["22/tcp"] = {{{"HostIp", "127.0.0.1"}, {"HostPort", "23000"}}};
    return nlohmann::json::array({a}).dump();
  }
  // Answers the "-v host:point" pairs of the first create call; an empty list means no create was
  // run.
  static std::vector<std::string> created_binds(const FakeRunner& f) {
    for (auto& a : engine_calls(f))
      if (a[0] == "create") return Args(a.begin() + 15, a.end() - 3);  // before the owner label and the image
    return {};
  }

  std::optional<base::testing::TempHome> env_;
  fs::path root_;
  base::AppHandle app_;
};

TEST(DefaultMountPoint, TakesTheLastComponentOfTheHostPath) {
  // Traced through the component loop: "/a/b/." splits into "", "a", "b" and "."; the empty and
  // "." parts are skipped, so the last part is "b". "/" has no parts and "/a/.." ends in "..", so
  // both fall back to "shared".
  struct Case {
    const char* host;
    const char* expected;
  } cases[] = {
      {"/Users/me/proj", "/home/ubuntu/proj"}, {"/Users/me/proj/", "/home/ubuntu/proj"},
      {"/", "/home/ubuntu/shared"},          {"/a/..", "/home/ubuntu/shared"},
      {"/a/b/.", "/home/ubuntu/b"},          {"rel", "/home/ubuntu/rel"},
      {"/tmp/m\xE1y", "/home/ubuntu/m\xEF\xBF\xBDy"},
  };
  // The host path is streamed into the failure message so a failing case can be told apart from
  // the others.
  for (const auto& c : cases) EXPECT_EQ(default_mount_point(c.host), c.expected) << c.host;
}

// The missing path is absolute and holds no ":", so it passes check_host_path_text and is refused
// by the stat in check_host_path, before any lock is taken or command runs.
TEST_F(FolderTest, AMissingHostFolderIsRefusedBeforeAnyEngineCommand) {
  FakeRunner f;
  labelled(f);
  platform::ScopedRunner scope(f);
  const std::string missing = (root_ / "nope" / "x").string();
  auto r = add_shared_folder(app_, "box", missing, std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Folder không tồn tại: " + missing);
  // arg_lists covers every process the fake was asked to run, not only engine commands.
  EXPECT_TRUE(f.arg_lists().empty());
}

// Traced: the empty vmPath gives the default point /home/ubuntu/proj, the same as b's. add_mount
// removes engine binds by mount point, so b's bind is replaced. The record is updated by host
// path, and a is new there, so b stays and a is appended.
TEST_F(FolderTest, TheEngineKeepsOneMountPerPointWhileTheRecordKeepsOnePerHostPath) {
  const std::string a = dir("a/proj").string(), b = dir("b/proj").string();
  store({{"box", "/k", "box", "127.0.0.1", {{b, "/home/ubuntu/proj"}}}});
  FakeRunner f;
  labelled(f);
  f.on({"inspect"}, FakeRunner::ok(inspect_with({{b, "/home/ubuntu/proj"}})));
  f.on({"create"}, FakeRunner::ok(std::string(64, 'c') + "\n"));  // the id of the container made
  platform::ScopedRunner scope(f);

  auto r = add_shared_folder(app_, "box", a, std::string());  // empty vmPath counts as not given
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, (state::SharedFolder{a, "/home/ubuntu/proj"}));
  EXPECT_EQ(created_binds(f), (Args{"-v", a + ":/home/ubuntu/proj"}));
  EXPECT_EQ(stored().vms[0].mounts,
            (std::vector<state::SharedFolder>{{b, "/home/ubuntu/proj"}, {a, "/home/ubuntu/proj"}}));
}

// The engine side removes by mount point, and nothing sits at /srv/other, so both binds of a stay.
// The record removes by host path, so only the newer pair of a is kept.
TEST_F(FolderTest, SharingTheSameFolderAtAnotherPointKeepsBothInTheEngineAndTheNewerInTheRecord) {
  const std::string a = dir("a/proj").string();
  store({{"box", "/k", "box", std::nullopt, {{a, "/home/ubuntu/proj"}}}});
  FakeRunner f;
  labelled(f);
  f.on({"inspect"}, FakeRunner::ok(inspect_with({{a, "/home/ubuntu/proj"}})));
  f.on({"create"}, FakeRunner::ok(std::string(64, 'c') + "\n"));  // the id of the container made
  platform::ScopedRunner scope(f);

  auto r = add_shared_folder(app_, "box", a, std::string("/srv/other"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(created_binds(f), (Args{"-v", a + ":/home/ubuntu/proj", "-v", a + ":/srv/other"}));
  EXPECT_EQ(stored().vms[0].mounts, (std::vector<state::SharedFolder>{{a, "/srv/other"}}));
}

// The state stored here is shared by both cases: the first one removes no mount from the record,
// so the second still finds the proj mount to remove.
TEST_F(FolderTest, RemovingRebuildsEvenWhenNothingWasSharedThereAndSavesTheRecord) {
  const std::string a = dir("a/proj").string();
  store({{"box", "/k", "box", std::nullopt, {{a, "/home/ubuntu/proj"}}}, {"other", "/k", "other", std::nullopt, {}}});
  struct Case {
    const char* vm_path;
    Args binds_left;
    size_t record_mounts_left;
  } cases[] = {{"/home/ubuntu/none", {"-v", a + ":/home/ubuntu/proj"}, 1}, {"/home/ubuntu/proj", {}, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.vm_path);
    FakeRunner f;
    labelled(f);
    f.on({"inspect"}, FakeRunner::ok(inspect_with({{a, "/home/ubuntu/proj"}})));
    f.on({"create"}, FakeRunner::ok(std::string(64, 'c') + "\n"));  // the id of the container made
    platform::ScopedRunner scope(f);
    ASSERT_TRUE(remove_shared_folder(app_, "box", c.vm_path).ok());
    EXPECT_EQ(f.count({"commit"}), 1u);
    EXPECT_EQ(created_binds(f), c.binds_left);
    EXPECT_EQ(stored().vms[0].mounts.size(), c.record_mounts_left);
    // The "other" entry is never touched, because the record update stops at the first entry named
    // "box".
    EXPECT_EQ(stored().vms.size(), 2u);
  }
}

// With no VmEntry named "box", state::update's loop changes nothing and returns success, so the
// file is still written and its list stays empty.
TEST_F(FolderTest, ASandboxWithoutARecordIsRebuiltAndTheFileSavedUnchanged) {
  const std::string a = dir("a/proj").string();
  FakeRunner f;
  labelled(f);
  f.on({"inspect"}, FakeRunner::ok(inspect_with({})));
  f.on({"create"}, FakeRunner::ok(std::string(64, 'c') + "\n"));  // the id of the container made
  platform::ScopedRunner scope(f);
  ASSERT_TRUE(add_shared_folder(app_, "box", a, std::nullopt).ok());
  EXPECT_TRUE(fs::exists(state::state_path(app_)));
  EXPECT_TRUE(stored().vms.empty());
}

// A share reads the sandbox once, under its lock, and every later step acts
// on the id that inspect gave: another container that a second process puts
// under the name meanwhile is never read, committed, renamed, stopped or
// started. The port kept is the one the engine publishes.
TEST_F(FolderTest, AShareReadsTheSandboxOnceAndActsOnTheIdItRead) {
  const std::string a = dir("a/proj").string(), b = dir("b/lib").string();
  store({{"box", "/k", "box", "127.0.0.1", {{b, "/home/ubuntu/lib"}}}});
  // old_id is what the first inspect reports for "box", and new_id is what the fake's create
  // answers, so the start call must use new_id.
  const std::string old_id = testing::id_for("box"), new_id = std::string(64, 'c');
  FakeRunner f;
  // Answered only once; any later inspect by name would describe a different container, so a
  // second read would show up as calls on the wrong id.
  f.on_exact({"inspect", "box"},
             FakeRunner::ok(testing::inspect_json(
                 testing::ContainerJson("box").binds({{b, "/home/ubuntu/lib"}}).port(23000).published(23001))))
      .times(1);
  f.on_exact({"inspect", "box"},
             FakeRunner::ok(testing::inspect_json(testing::ContainerJson("box").id(testing::id_for("another box")))));
  f.on({"create"}, FakeRunner::ok(new_id + "\n"));
  platform::ScopedRunner scope(f);

  auto r = add_shared_folder(app_, "box", a, std::nullopt);
  ASSERT_TRUE(r.ok()) << r.error();
  std::vector<Args> reads, changes;
  std::string snapshot;
  // Sorts the recorded calls into reads and changes; the snapshot tag is taken from the last
  // argument of the commit call.
  for (auto& call : engine_calls(f)) {
    const std::string& verb = call[0];
    if (verb == "inspect" || verb == "container" || verb == "port") reads.push_back(call);
    if (verb == "commit") snapshot = call.back();
    if (verb == "commit" || verb == "rename" || verb == "create" || verb == "stop" || verb == "start" || verb == "rm")
      changes.push_back(call);
  }
  EXPECT_EQ(reads, (std::vector<Args>{{"inspect", "box"}}));
  // The backup name reuses the snapshot's suffix after its last "-": a snapshot ending in "-1234"
  // gives "box-preheal-1234".
  const std::string backup = "box-preheal-" + snapshot.substr(snapshot.rfind('-') + 1);
  const std::vector<state::SharedFolder> folders = {{b, "/home/ubuntu/lib"}, {a, "/home/ubuntu/proj"}};
  // The order matters: commit, then move the old container aside, create the new one, stop the
  // old, start the new, then remove the old, each on an id from the single inspect.
  EXPECT_EQ(changes, (std::vector<Args>{commit_args(old_id, snapshot),
                                        {"rename", old_id, backup},
                                        create_args("box", snapshot, folders, 23001, default_volumes("box"), ""),
                                        {"stop", old_id},
                                        {"start", new_id},
                                        {"rm", "-f", old_id}}));
  // The record gets both folders in the order the engine has them: b already present, and a
  // appended.
  EXPECT_EQ(stored().vms[0].mounts, folders);
}

// Folders that cannot be read would be dropped by the rebuild: neither a
// share nor an unshare goes on, and the record stays.
TEST_F(FolderTest, AnUnreadableDescriptionStopsAShareAndAnUnshare) {
  const std::string a = dir("a/proj").string();
  store({{"box", "/k", "box", std::nullopt, {{a, "/home/ubuntu/proj"}}}});
  const auto before = stored();
  // Three ways the answer is unreadable: text that is not JSON, JSON with a warning line in front
  // of it, and a failed command; each must give its own message.
  const std::pair<platform::Output, std::string> answers[] = {
      {FakeRunner::ok("not json"), "docker inspect box failed: the engine's answer is not a container description"},
      {FakeRunner::ok("WARNING: x\n" + inspect_with({})),
       "docker inspect box failed: the engine's answer is not a container description"},
      {FakeRunner::exit_with(1, "", "permission denied\n"), "docker inspect box failed: permission denied"},
  };
  for (const auto& [answer, message] : answers) {
    SCOPED_TRACE(message);
    FakeRunner f;
    f.on_exact({"inspect", "box"}, answer);
    platform::ScopedRunner scope(f);
    // The explicit "/srv/x" passes check_explicit_pair, so the refusal comes from the inspect
    // inside rebuild_with and nothing else.
    auto added = add_shared_folder(app_, "box", a, std::string("/srv/x"));
    ASSERT_FALSE(added.ok());
    EXPECT_EQ(added.error(), message);
    auto removed = remove_shared_folder(app_, "box", "/home/ubuntu/proj");
    ASSERT_FALSE(removed.ok());
    EXPECT_EQ(removed.error(), message);
    // Exactly one inspect per command and no other engine call: neither the share nor the unshare
    // went on to commit.
    EXPECT_EQ(engine_calls(f), (std::vector<Args>{{"inspect", "box"}, {"inspect", "box"}}));
    EXPECT_EQ(stored().vms, before.vms);
  }
}

TEST_F(FolderTest, AGoneContainerHasNoPortToKeepAndNothingChanges) {
  const std::string a = dir("a/proj").string();
  store({{"box", "/k", "box", std::nullopt, {}}});
  FakeRunner f;
  labelled(f);
  // The "[]" output with exit 1 is read as no such container, so rebuild_with answers
  // NO_SSH_PORT_MESSAGE; the port answer is set up to fail as well if it is asked for.
  f.on({"inspect"}, FakeRunner::exit_with(1, "[]", "No such object: box"));
  f.on({"port"}, FakeRunner::exit_with(1, "", "No such container"));
  platform::ScopedRunner scope(f);
  auto added = add_shared_folder(app_, "box", a, std::nullopt);
  ASSERT_FALSE(added.ok());
  EXPECT_EQ(added.error(), NO_SSH_PORT_MESSAGE);
  auto removed = remove_shared_folder(app_, "box", "/home/ubuntu/proj");
  ASSERT_FALSE(removed.ok());
  EXPECT_EQ(removed.error(), NO_SSH_PORT_MESSAGE);
  EXPECT_EQ(f.count({"commit"}), 0u);
  EXPECT_TRUE(stored().vms[0].mounts.empty());
}

TEST_F(FolderTest, AColonInAnExplicitPairOrAnOptionLikeNameNeverReachesTheEngine) {
  const std::string plain = dir("plain").string();
  const std::string colon = dir("c:/x").string();  // a folder "c:" holding "x"
  FakeRunner f;
  labelled(f);
  platform::ScopedRunner scope(f);
  // Refused in turn: a ":" in the explicit point (check_explicit_pair), a ":" in the host path
  // (check_host_path_text, before the pair check), and a point not starting with "/".
  EXPECT_FALSE(add_shared_folder(app_, "box", plain, std::string("/x:ro")).ok());
  EXPECT_FALSE(add_shared_folder(app_, "box", colon, std::string("ro")).ok());
  EXPECT_FALSE(add_shared_folder(app_, "box", plain, std::string("relative")).ok());
  // Names that look like options are refused by check_not_option before the lock; an empty
  // arg_lists shows no process ran for any of the five.
  EXPECT_FALSE(add_shared_folder(app_, "--rm", plain, std::nullopt).ok());
  EXPECT_FALSE(remove_shared_folder(app_, "-f", "/home/ubuntu/x").ok());
  EXPECT_TRUE(f.arg_lists().empty());
}

TEST_F(FolderTest, HostPathsThatAreRelativeOrHoldAColonOrALineBreakAreRefusedBeforeAnythingIsTouched) {
  store({{"box", "/k", "box", std::nullopt, {}}});
  const auto before = stored();
  dir("c:");  // folders that exist: only the path's text is wrong
  dir("rel");
  // From here "rel" exists relative to the working folder, as it would for
  // the application's: it must still be refused.
  struct Cwd {
    fs::path saved = fs::current_path();
    ~Cwd() { fs::current_path(saved); }
  } cwd;
  // Now "rel" and "./rel" name real folders, so only check_host_path_text's text rule can refuse
  // them.
  fs::current_path(root_);
  const std::string colon_in_root = (root_ / "c:").string();
  struct Case {
    std::string host_path;
    std::optional<std::string> vm_path;
    std::string message;
  } cases[] = {
      {"rel", std::nullopt, std::string(RELATIVE_PATH_MESSAGE) + "rel"},
      {"./rel", std::nullopt, std::string(RELATIVE_PATH_MESSAGE) + "./rel"},
      {"", std::nullopt, RELATIVE_PATH_MESSAGE},
      {colon_in_root, std::nullopt, COLON_PATH_MESSAGE},  // what the page sends: no vmPath
      {colon_in_root, std::string(""), COLON_PATH_MESSAGE},
      {(root_ / "rel\nx").string(), std::nullopt, CONTROL_PATH_MESSAGE},
      {(root_ / "rel\rx").string(), std::nullopt, CONTROL_PATH_MESSAGE},
      {(root_ / "rel").string(), std::string("/home/ubuntu/a\nb"), CONTROL_PATH_MESSAGE},
  };
  for (const auto& c : cases) {
    FakeRunner f;
    labelled(f);
    platform::ScopedRunner scope(f);
    auto r = add_shared_folder(app_, "box", c.host_path, c.vm_path);
    ASSERT_FALSE(r.ok()) << c.host_path;
    EXPECT_EQ(r.error(), c.message) << c.host_path;
    EXPECT_TRUE(f.arg_lists().empty()) << c.host_path << ": the engine was asked";
  }
  EXPECT_EQ(stored().vms, before.vms);
}

// The name table's cases are names_test's; here white space around a name.
TEST_F(FolderTest, RenameRefusesBadNamesBeforeAnyEngineCall) {
  // Names are trimmed first: "   " and "\t\n" become empty (EMPTY_NAME_MESSAGE), while " a "
  // becomes "a", which the name rule refuses.
  struct Case {
    std::string new_name;
    std::string message;
  } cases[] = {
      {"   ", EMPTY_NAME_MESSAGE},
      {"\t\n", EMPTY_NAME_MESSAGE},
      {" a ", BAD_NAME_MESSAGE},  // one character once trimmed
      {" .box", BAD_NAME_MESSAGE},
  };
  for (const auto& c : cases) {
    FakeRunner f;
    labelled(f);
    platform::ScopedRunner scope(f);
    auto r = rename_vm(app_, "box", c.new_name);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.message) << c.new_name;
    EXPECT_TRUE(f.arg_lists().empty()) << c.new_name;
  }
  {
    FakeRunner f;
    labelled(f);
    platform::ScopedRunner scope(f);
    // "-x" as the new name and "--help" as the old one are both refused by the name checks in
    // rename_vm, before any lock is taken or engine command runs.
    EXPECT_FALSE(rename_vm(app_, "box", "-x").ok());
    EXPECT_FALSE(rename_vm(app_, "--help", "fine").ok());
    EXPECT_EQ(engine_calls(f).size(), 0u);
  }
}

// rename_vm trims and compares before any check, lock or load, so "  box\t" returns success
// without even creating the state file.
TEST_F(FolderTest, RenameToTheSameTrimmedNameTouchesNothing) {
  FakeRunner f;
  labelled(f);
  platform::ScopedRunner scope(f);
  EXPECT_TRUE(rename_vm(app_, "box", "  box\t").ok());
  EXPECT_TRUE(f.arg_lists().empty());
  EXPECT_FALSE(fs::exists(state::state_path(app_)));
}

TEST_F(FolderTest, RenameMovesTheRecordAndTheHostBlock) {
  // The first entry's alias differs from its name on purpose: after the rename both the name and
  // host_alias must equal the new name.
  store({{"box", "/keys/k", "box-alias", std::nullopt, {{"/h", "/home/ubuntu/h"}}},
         {"other", "/k2", "other", "127.0.0.1", {}}});
  ASSERT_TRUE(ssh_config::upsert_host("box", "127.0.0.1", 23000, "ubuntu", "/keys/k").ok());
  struct Case {
    std::optional<std::string> port_answer;
    bool port_line;
  } cases[] = {{"127.0.0.1:23001\n", true}, {std::nullopt, false}};
  int round = 0;
  for (const auto& c : cases) {
    const std::string from = round == 0 ? "box" : "newbox", to = round == 0 ? "newbox" : "box2";
    ++round;
    FakeRunner f;
    labelled(f);
    f.on_exact({"inspect", from}, FakeRunner::ok(testing::inspect_json(testing::ContainerJson(from))));
    // A failed "inspect --type=container" tells container_exists that the new name is free.
    f.on_exact({"inspect", "--type=container", to}, FakeRunner::exit_with(1));
    if (c.port_answer)
      f.on({"port"}, FakeRunner::ok(*c.port_answer));
    else
      f.on({"port"}, FakeRunner::exit_with(1, "", "No public port"));
    platform::ScopedRunner scope(f);
    // The spaces around the new name are trimmed before the rename, so the engine and the record
    // both get the bare name.
    ASSERT_TRUE(rename_vm(app_, from, " " + to + " ").ok());
    // By the id the engine gave for the old name, and its port too.
    EXPECT_EQ(engine_calls_of(f, "rename"), (std::vector<Args>{{"rename", testing::id_for(from), to}}));
    EXPECT_EQ(engine_calls_of(f, "port"), (std::vector<Args>{{"port", testing::id_for(from), "22/tcp"}}));

    auto s = stored();
    ASSERT_EQ(s.vms.size(), 2u);
    // The key path and the mounts carry over, last_ip stays empty, and the entry stays first in
    // the list.
    EXPECT_EQ(s.vms[0], (state::VmEntry{to, "/keys/k", to, std::nullopt, {{"/h", "/home/ubuntu/h"}}}));
    const std::string config = read_file(ssh_config::ssh_config_path());
    EXPECT_EQ(config.find("Host " + from + "\n"), std::string::npos);
    const size_t block = config.find("Host " + to + "\n");
    ASSERT_NE(block, std::string::npos);
    EXPECT_NE(config.find("HostName 127.0.0.1", block), std::string::npos);
    // Checks from the new block's position only, so the old block's Port 23000 line cannot satisfy
    // it.
    EXPECT_EQ(config.find("Port 23001", block) != std::string::npos, c.port_line);
  }
}

TEST_F(FolderTest, RenameFailuresNameTheSandbox) {
  struct Case {
    bool old_exists, new_exists, has_record;
    std::string message;
    bool renamed;
  } cases[] = {
      {false, false, true, "Ruvavaz \"box\" không còn tồn tại.", false},
      {true, true, true, "Đã có sandbox tên \"taken\". Vui lòng chọn tên khác.", false},
      {true, false, false, "Không tìm thấy sandbox \"box\" trong cấu hình.", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    if (c.has_record)
      store({{"box", "/k", "box", std::nullopt, {}}});
    else
      store({});
    FakeRunner f;
    labelled(f);
    f.on_exact({"inspect", "box"}, c.old_exists ? FakeRunner::ok(testing::inspect_json(testing::ContainerJson("box")))
                                                : FakeRunner::exit_with(1, "[]", "Error: No such object: box"));
    f.on_exact({"inspect", "--type=container", "taken"}, FakeRunner::exit_with(c.new_exists ? 0 : 1));
    platform::ScopedRunner scope(f);
    auto r = rename_vm(app_, "box", "taken");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.message);
    EXPECT_EQ(f.count({"rename"}), c.renamed ? 1u : 0u);
  }
}

TEST_F(FolderTest, RenameRefusesABackupFormNameBeforeAnyLookup) {
  store({{"box", "/k", "box", std::nullopt, {}}});
  FakeRunner f;
  labelled(f);
  platform::ScopedRunner scope(f);
  // The name matches the pattern check_not_backup_name refuses, so it fails inside check_new_name
  // before any lookup.
  auto r = rename_vm(app_, "box", "box-preheal-1700000000");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Tên \"box-preheal-1700000000\" có dạng tên bản sao lưu tạm mà ứng dụng dùng khi dựng lại "
                       "sandbox (<tên>-preheal-<số>). Vui lòng chọn tên khác.");
  EXPECT_TRUE(engine_calls(f).empty());
  EXPECT_EQ(stored().vms[0].vm_name, "box");
}

// While "bb" is rebuilt it sits under its backup name, and the name looks
// free: a rename of "aa" into it waits for that rebuild (the name's lock) and
// then finds the name taken, instead of taking it and being removed by the
// rebuild's rollback.
TEST_F(FolderTest, RenameIntoANameBeingRebuiltWaitsAndFindsItTaken) {
  store({{"aa", "/k", "aa", std::nullopt, {}}});
  std::atomic<bool> b_exists{false};
  FakeRunner f;
  labelled(f);
  f.on_exact({"inspect", "aa"}, FakeRunner::ok(testing::inspect_json(testing::ContainerJson("aa"))));
  f.on_call({"inspect", "--type=container", "bb"}, [&](const platform::Command&) {
    return base::Result<platform::Output>(b_exists ? FakeRunner::ok() : FakeRunner::exit_with(1));
  });
  platform::ScopedRunner scope(f);

  // Holding "bb"'s lock stands in for a rebuild in progress; SandboxOp::enter in the rename must
  // wait on it.
  auto rebuilding = RebuildLock::acquire("bb");
  ASSERT_TRUE(rebuilding.ok()) << rebuilding.error();
  base::Status renamed;
  std::thread renaming([&] { renamed = rename_vm(app_, "aa", "bb"); });
  // Gives the renaming thread time to reach the lock; no existence test of "bb" may happen while
  // the lock is held.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(f.count({"inspect", "--type=container", "bb"}), 0u) << "looked at the name during the rebuild";
  // Set before the lock is released, so the existence test that runs right after it finds the name
  // taken.
  b_exists = true;  // the rebuild ends with its sandbox back under the name
  rebuilding->reset();
  renaming.join();
  ASSERT_FALSE(renamed.ok());
  EXPECT_EQ(renamed.error(), "Đã có sandbox tên \"bb\". Vui lòng chọn tên khác.");
  EXPECT_EQ(f.count({"rename"}), 0u);
  // The record is untouched because the refusal comes before the engine's rename and the state
  // update.
  EXPECT_EQ(stored().vms[0].vm_name, "aa");
}

// A rename's records are written under both names' locks: a removal of the
// new name that arrives while they are being written waits for them, then
// removes the record and the Host block the rename wrote, instead of running
// in between and leaving both to a sandbox that is gone.
TEST_F(FolderTest, ARemovalOfTheNewNameWaitsUntilTheRenamesRecordsAreWritten) {
  store({{"box", "/k", "box", std::nullopt, {}}});
  std::mutex mu;
  std::condition_variable changed;
  bool at_port = false, go_on = false;  // guarded by mu
  std::atomic<bool> removal_done{false};
  FakeRunner f;
  labelled(f);
  f.on_exact({"inspect", "box"}, FakeRunner::ok(testing::inspect_json(testing::ContainerJson("box"))));
  f.on_exact({"inspect", "--type=container", "newbox"}, FakeRunner::exit_with(1));
  f.on_exact({"inspect", "newbox"}, FakeRunner::ok(testing::inspect_json(testing::ContainerJson("newbox"))));
  // The rename asks for the renamed container's port between its record and
  // its Host block: it is held there until the removal has been seen to arrive.
  f.on_call({"port", testing::id_for("box")}, [&](const platform::Command&) {
    std::unique_lock<std::mutex> lock(mu);
    at_port = true;
    changed.notify_all();
    changed.wait(lock, [&] { return go_on; });
    return base::Result<platform::Output>(FakeRunner::ok("127.0.0.1:23001\n"));
  });
  platform::ScopedRunner scope(f);

  base::Status renamed, removed;
  std::thread renaming([&] { renamed = rename_vm(app_, "box", "newbox"); });
  {
    std::unique_lock<std::mutex> lock(mu);
    // The removal starts only once the rename is known to be inside the port call.
    changed.wait(lock, [&] { return at_port; });
  }
  std::thread removing([&] {
    removed = remove_vm(app_, "newbox");
    removal_done = true;
  });
  while (RebuildLock::waiters("newbox") == 0 && !removal_done) std::this_thread::yield();
  EXPECT_FALSE(removal_done) << "the removal ran while the rename was writing its records";
  {
    std::lock_guard<std::mutex> lock(mu);
    // Setting go_on under the mutex and then notifying lets the port call return, so the rename
    // can write its Host block and release the locks.
    go_on = true;
  }
  changed.notify_all();
  renaming.join();
  removing.join();
  ASSERT_TRUE(renamed.ok()) << renamed.error();
  ASSERT_TRUE(removed.ok()) << removed.error();

  // The removal ran last, so it deleted both the record and the Host block the rename had just
  // written.
  EXPECT_TRUE(stored().vms.empty());
  const std::string config = read_file(ssh_config::ssh_config_path());
  EXPECT_EQ(config.find("Host newbox"), std::string::npos) << config;
  EXPECT_EQ(config.find("Host box"), std::string::npos) << config;
  const auto calls = engine_calls(f);
  const auto at = [&](const Args& prefix) {
    return std::find_if(calls.begin(), calls.end(), [&](const Args& a) {
             return a.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), a.begin());
           }) - calls.begin();
  };
  // The position of the first call matching each prefix: the rename's port query must come before
  // the removal's "rm -fv".
  EXPECT_LT(at({"port", testing::id_for("box")}), at({"rm", "-fv"}));
}

// The engine finishes a rename whose program was killed at its time limit:
// the record follows what the engine shows afterwards.
TEST_F(FolderTest, ARenameThatTimedOutMovesTheRecordOnlyWhenTheEngineDidIt) {
  // The state is stored again on each pass, so the second pass starts from "box" too.
  for (const bool done : {true, false}) {
    SCOPED_TRACE(done ? "done late" : "not done");
    store({{"box", "/k", "box", std::nullopt, {}}});
    FakeRunner f;
    labelled(f);
    f.on_exact({"inspect", "box"}, FakeRunner::ok(testing::inspect_json(testing::ContainerJson("box"))));
    f.on_exact({"inspect", "--type=container", "newbox"}, FakeRunner::exit_with(1));
    // The rename command times out; docker_change then checks with shown_under whether the
    // container of that id now holds the new name.
    f.on({"rename"}, FakeRunner::timed_out_output());
    // What the engine shows of the renamed container afterwards, by its id.
    const std::string id = testing::id_for("box");
    // Looked up by id, so "done" depends only on what this container shows afterwards, not on
    // whatever now holds either name.
    f.on_exact({"inspect", id}, FakeRunner::ok(testing::inspect_json(testing::ContainerJson(done ? "newbox" : "box").id(id))));
    f.on({"port"}, FakeRunner::exit_with(1, "", "No public port"));
    platform::ScopedRunner scope(f);
    auto r = rename_vm(app_, "box", "newbox");
    // When the engine did the rename late, rename_vm succeeds and the record moves; otherwise it
    // fails and the record stays.
    EXPECT_EQ(r.ok(), done) << (r.ok() ? "" : r.error());
    EXPECT_EQ(stored().vms[0].vm_name, done ? "newbox" : "box");
  }
}

// The new name's block would take the user's own section of that alias, and
// removing the sandbox later would delete it: refused before the engine's
// rename, with nothing changed.
TEST_F(FolderTest, RenameToANameTheUserHasAsAnSshAliasIsRefused) {
  store({{"box", "/k", "box", std::nullopt, {}}});
  const fs::path config = ssh_config::ssh_config_path();
  // "taken" is the second alias on a Host line of the user's own, and check_alias_free is expected
  // to see it there too.
  const std::string mine = "Host staging taken\n  HostName work.example.com\n  User me\n";
  base::testing::write_file(config, mine);
  FakeRunner f;
  labelled(f);
  f.on_exact({"inspect", "box"}, FakeRunner::ok(testing::inspect_json(testing::ContainerJson("box"))));
  f.on_exact({"inspect", "--type=container", "taken"}, FakeRunner::exit_with(1));
  platform::ScopedRunner scope(f);
  // The refusal comes from the refuse_new_name callback, which runs after both existence tests and
  // before the rename callback, so no record is begun.
  auto r = rename_vm(app_, "box", " taken ");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Tên \"taken\" đã là một Host của bạn trong ~/.ssh/config. Vui lòng chọn tên khác.");
  EXPECT_EQ(f.count({"rename"}), 0u);
  EXPECT_EQ(read_file(config), mine);
  EXPECT_EQ(stored().vms, (std::vector<state::VmEntry>{{"box", "/k", "box", std::nullopt, {}}}));
}

// A configuration the new block cannot go into would leave the record moved
// and the old block behind: found out before the engine's rename.
TEST_F(FolderTest, RenameWithAnSshConfigThatCannotBeWrittenChangesNothing) {
  store({{"box", "/k", "box", std::nullopt, {}}});
  ASSERT_TRUE(ssh_config::upsert_host("box", "127.0.0.1", 23000, "ubuntu", "/k").ok());
  const fs::path config = ssh_config::ssh_config_path();
  const std::string before = read_file(config);
  // Making the file read-only makes check_can_write fail inside the same callback, before the
  // engine's rename.
  fs::permissions(config, fs::perms::owner_read, fs::perm_options::replace);
  FakeRunner f;
  labelled(f);
  f.on_exact({"inspect", "box"}, FakeRunner::ok(testing::inspect_json(testing::ContainerJson("box"))));
  f.on_exact({"inspect", "--type=container", "newbox"}, FakeRunner::exit_with(1));
  platform::ScopedRunner scope(f);
  auto r = rename_vm(app_, "box", "newbox");
  ASSERT_FALSE(r.ok());
  std::string message = ssh_config::READ_ONLY_MESSAGE;
  // The expected message is READ_ONLY_MESSAGE with its "{}" replaced by the configuration's path.
  EXPECT_EQ(r.error(), message.replace(message.find("{}"), 2, config.string()));
  EXPECT_EQ(f.count({"rename"}), 0u);
  EXPECT_EQ(read_file(config), before);
  EXPECT_EQ(stored().vms, (std::vector<state::VmEntry>{{"box", "/k", "box", std::nullopt, {}}}));
}

TEST_F(FolderTest, ReauthorizeChecksTheSandboxAndTheKeyFile) {
  const fs::path keys = dir("keys");
  {
    // blank.pub holds only white space, so its trimmed text is empty; good.pub holds one key line.
    std::ofstream(keys / "blank.pub") << " \n\t\n";
    std::ofstream(keys / "good.pub") << "ssh-ed25519 AAAA me@host\n";
  }
  const std::string blank = (keys / "blank").string(), good = (keys / "good").string(),
                    missing = (keys / "none").string();
  struct Case {
    const char* state_word;
    std::string key;
    std::string message;  // empty: success
  } cases[] = {
      {"exited", good, "Ruvavaz \"box\" đang tắt. Hãy bật sandbox trước rồi thử lại."},
      {"running", missing, "Không tìm thấy public key tại " + missing + ".pub. Vui lòng kiểm tra đường dẫn khóa SSH."},
      {"running", blank, "File public key " + blank + ".pub rỗng."},
      {"running", good, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    // Each case stores its own key path, so reauthorize_vm passes that case's path to reauthorize.
    store({{"box", c.key, "box", std::nullopt, {}}});
    FakeRunner f;
    labelled(f);
    f.on_exact({"inspect", "box"}, FakeRunner::ok(testing::inspect_json(testing::ContainerJson("box").status(c.state_word))));
    platform::ScopedRunner scope(f);
    auto r = reauthorize_vm(app_, "box");
    if (c.message.empty()) {
      ASSERT_TRUE(r.ok()) << r.error();
      bool pushed = false;
      // Looks through all recorded calls for the exec; its third argument must be the id from the
      // inspect, and its stdin must carry the key text.
      for (auto& call : f.calls())
        if (!call.args.empty() && call.args[0] == "exec")
          pushed = call.args[2] == testing::id_for("box") && call.stdin_data &&
                   call.stdin_data->find("ssh-ed25519 AAAA me@host") != std::string::npos;
      EXPECT_TRUE(pushed) << "the key goes into the container of the id the engine gave";
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.message);
      EXPECT_EQ(f.count({"exec"}), 0u);
    }
  }
  {
    // The record left by the last case still exists; the failed inspect alone makes reauthorize
    // answer gone().
    FakeRunner f;
    labelled(f);
    f.on_exact({"inspect", "box"}, FakeRunner::exit_with(1, "[]", "Error: No such object: box"));
    platform::ScopedRunner scope(f);
    auto r = reauthorize_vm(app_, "box");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Ruvavaz \"box\" không còn tồn tại.");
  }
}

TEST_F(FolderTest, CommandsReadTheirArgumentsAndAnswerNullOrTheFolder) {
  base::CommandTable table;
  docker::add_folder_commands(table);
  // All four commands are registered in the table and run as Task, away from the calling thread,
  // as these blocking functions need.
  for (const char* name : {"add_shared_folder", "remove_shared_folder", "rename_vm", "reauthorize_vm"}) {
    const auto* spec = table.find(name);
    ASSERT_NE(spec, nullptr) << name;
    EXPECT_EQ(spec->runs, base::Runs::Task);
  }
  FakeRunner f;
  labelled(f);
  f.on({"inspect"}, FakeRunner::ok(inspect_with({})));
  f.on({"create"}, FakeRunner::ok(std::string(64, 'c') + "\n"));  // the id of the container made
  platform::ScopedRunner scope(f);
  const std::string a = dir("a/proj").string();
  auto added = table.find("add_shared_folder")
                   ->work(app_, base::Args("add_shared_folder", {{"name", "box"}, {"hostPath", a}, {"vmPath", nullptr}}));
  ASSERT_TRUE(added.ok()) << added.error();
  EXPECT_EQ(*added, (nlohmann::json{{"host_path", a}, {"vm_path", "/home/ubuntu/proj"}}));
  // A rename to the same name does nothing and the command answers null.
  auto same = table.find("rename_vm")->work(app_, base::Args("rename_vm", {{"name", "box"}, {"newName", "box"}}));
  ASSERT_TRUE(same.ok());
  EXPECT_TRUE(same->is_null());
  // Without "newName" the command fails to read its arguments and answers an error.
  auto missing = table.find("rename_vm")->work(app_, base::Args("rename_vm", {{"name", "box"}}));
  EXPECT_FALSE(missing.ok());
}

}  // namespace
}  // namespace docker::container
