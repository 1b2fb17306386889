// The records of installations, removals and renames: what a record holds
// reads back as written and nothing else is taken for one, and the start's
// recovery completes or undoes a record an ended run left only from what the
// engine shows of the record's own container.
#include "docker/operation_record.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/test_home.h"
#include "docker/container.h"
#include "docker/inspect_fixture.h"
#include "docker/names.h"
#include "docker/rebuild_lock.h"
#include "platform/fake_runner.h"
#include "state/ssh_config.h"
#include "state/state.h"

namespace docker::container {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;
using platform::FakeRunner;
using testing::ContainerJson;
using testing::id_for;
using testing::inspect_json;

// Every installation record here carries this token, and the fake engine's label filter is keyed
// on it, so a container labelled with any other value is not found through the token.
const std::string kToken(32, 'a');

// An empty id stands for a run that ended before the create answered, so recovery must find the
// container by its token label; the one volume listed is the one an undo is expected to remove.
OperationRecord install_record(const std::string& key_path, const std::string& id = "") {
  OperationRecord r;
  r.kind = OperationRecord::Kind::Install;
  r.name = "box";
  r.token = kToken;
  r.container_id = id;
  r.volumes = {sshkeys_volume_name("box")};
  r.key_path = key_path;
  return r;
}

// Each record goes through to_text and back and must compare equal field by field; then each text
// in the refused table must fail to parse.
TEST(OperationRecordText, ARecordReadsBackAsWrittenAndNothingElseIsTakenForOne) {
  OperationRecord removal;
  removal.kind = OperationRecord::Kind::Remove;
  removal.name = "box";
  removal.container_id = id_for("box");
  removal.volumes = {home_volume_name("box"), sshkeys_volume_name("box")};
  OperationRecord rename;
  rename.kind = OperationRecord::Kind::Rename;
  rename.name = "box";
  rename.new_name = "box2";
  rename.container_id = id_for("box");
  // Four records: an installation without an id, one with an id, a removal listing two volumes,
  // and a rename.
  for (const auto& r : {install_record("/home/u/own_key"), install_record("/k", id_for("box")), removal, rename}) {
    auto back = parse_operation_record(to_text(r));
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, r) << to_text(r);
  }
  // A rename holds both its old and its new name, in that order, away from the reconcile pass's
  // Host blocks.
  EXPECT_EQ(rename.names(), (std::vector<std::string>{"box", "box2"}));

  // Each refused text is paired with the reason it must fail, which is printed if the parser
  // wrongly accepts it.
  const struct {
    const char* what;
    std::string text;
  } refused[] = {
      {"not JSON", "{\"operation\": \"remove\""},
      {"no object", "[]"},
      {"an unknown operation", R"({"operation":"purge","name":"box"})"},
      {"a name of no sandbox", R"({"operation":"remove","name":"../x"})"},
      {"a rename without its new name", R"({"operation":"rename","name":"box","container_id":"0123456789ab"})"},
      {"a rename without its container", R"({"operation":"rename","name":"box","new_name":"b2"})"},
      {"an install without its token", R"({"operation":"install","name":"box","key_path":"/k"})"},
      {"an install's key path with a line feed",
       R"({"operation":"install","name":"box","token":")" + kToken + R"(","key_path":"/k\nHost x"})"},
      {"a container id that is no id", R"({"operation":"remove","name":"box","container_id":"--all"})"},
      {"a volume of no sandbox", R"({"operation":"remove","name":"box","volumes":["data"]})"},
      {"a name that is no text", R"({"operation":"remove","name":7})"},
      {"too large", std::string(MAX_OPERATION_RECORD_BYTES + 1, ' ')},
  };
  for (const auto& c : refused) EXPECT_FALSE(parse_operation_record(c.text).ok()) << c.what;
}

class OperationRecovery : public ::testing::Test {
 protected:
  // Writes the public half beside the private key path that every record in these tests names.
  void SetUp() override {
    key = (home.home() / "own_key").string();
    std::ofstream(key + ".pub") << "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOwn box\n";
  }
  // The record an ended run left.
  std::string leave(const OperationRecord& r) {
    // Writes the record where a running operation's journal would put it, named after the lock key
    // of its first name, so recovery takes it for one an ended run left.
    auto folder = operation_folder();
    EXPECT_TRUE(folder.ok());
    const std::string path = *folder + "/" + lock_key(r.name) + ".json";
    std::ofstream(path) << to_text(r);
    return path;
  }
  // Reads the whole SSH config; this yields an empty string when the file is missing, as it is at
  // the start of each case.
  std::string config() {
    std::ifstream in(home.ssh_config());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Finds the state entry by its vm_name, or returns nullptr when no entry holds the name.
  const state::VmEntry* stored(const state::AppState& s, const std::string& name) {
    for (const auto& vm : s.vms)
      if (vm.vm_name == name) return &vm;
    return nullptr;
  }
  base::testing::TempHome home{"tbtest-oprecords"};
  std::string key;
};

TEST_F(OperationRecovery, AnInstallIsCompletedOnlyWhenItsOwnContainerRunsWithItsKey) {
  const std::string id = id_for("box");
  // This is the base container: this user's, labelled with kToken and publishing port 23001; the
  // other cases change one thing about it.
  const ContainerJson own = ContainerJson("box").owner(own_uid()).label(OPERATION_LABEL_KEY, kToken).published(23001);
  // kUntouched: nothing of it changes and the record goes; kKept: the record stays too.
  enum Outcome { kCompleted, kUndone, kUntouched, kKept };
  // key_check is what the exec into the container returns, and entry_stored says whether the state
  // file already holds "box" before recovery runs.
  const struct Case {
    const char* what;
    std::optional<ContainerJson> container;
    bool id_recorded;
    int key_check;  // exit status of the check of authorized_keys
    bool entry_stored;
    Outcome outcome;
  } cases[] = {
      {"runs with its key, found by the token", own, false, 0, false, kCompleted},
      {"runs with its key, found by the id", own, true, 0, false, kCompleted},
      {"runs without its key", own, true, 1, false, kUndone},
      {"created, never started", ContainerJson(own).status("created"), false, 0, false, kUndone},
      {"its state entry written, stopped since", ContainerJson(own).status("exited"), true, 1, true, kCompleted},
      {"never created", std::nullopt, false, 0, false, kUndone},
      {"its state entry written, the container gone", std::nullopt, true, 0, true, kUntouched},
      {"the id's container carries another token", ContainerJson(own).label(OPERATION_LABEL_KEY, std::string(32, 'b')),
       true, 0, false, kKept},
      {"the id's container is another user's", ContainerJson(own).owner("4242"), true, 0, false, kKept},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from an empty state file, no SSH config and its own record, so no outcome
    // carries into the next case.
    ASSERT_TRUE(state::save(home.app(), state::AppState{}).ok());
    std::error_code ec;
    fs::remove(home.ssh_config(), ec);
    if (c.entry_stored) {
      ASSERT_TRUE(state::add_vm(home.app(), {"box", key, "box", "127.0.0.1", {}}).ok());
    }
    const std::string path = leave(install_record(key, c.id_recorded ? id : ""));
    FakeRunner f;
    // The token lookup answers the id only when a container exists; a record without an id has no
    // other way to find its container.
    f.on({"ps", "-a", "--no-trunc", "--filter", std::string("label=") + OPERATION_LABEL_KEY + "=" + kToken},
         FakeRunner::ok(c.container ? id + "\n" : ""));
    // Inspect by id either returns the container's JSON or fails with the engine's "No such
    // object" error.
    f.on_exact({"inspect", id}, c.container ? FakeRunner::ok(inspect_json(*c.container))
                                            : FakeRunner::exit_with(1, "[]", "Error: No such object: " + id));
    // Every exec stands for the check of authorized_keys; exit 0 means the key is there.
    f.on({"exec"}, FakeRunner::exit_with(c.key_check));
    // Every volume inspect answers "<no value>", so no volume shows an owner label and an undo may
    // remove it.
    f.on({"volume", "inspect"}, FakeRunner::ok("<no value>\n"));
    platform::ScopedRunner scope(f);
    ::testing::internal::CaptureStderr();
    // Recovery reports success in every case; a record it could not finish shows only in the file
    // staying behind.
    ASSERT_TRUE(recover_operations(home.app()).ok());
    const std::string err = ::testing::internal::GetCapturedStderr();
    // A line for each record (one that stays is told once per run).
    if (c.outcome != kKept) {
      EXPECT_NE(err.find("[operation-recovery] box: "), std::string::npos) << err;
    }

    auto s = state::load(home.app());
    ASSERT_TRUE(s.ok());
    // These count the exact forced removal of the container and the removal of the record's one
    // volume.
    const bool removed = f.count({"rm", "-fv", id}) == 1;
    const bool volume_removed = f.count({"volume", "rm", sshkeys_volume_name("box")}) == 1;
    // Only kKept leaves the record file; kUntouched removes the file while touching nothing else.
    EXPECT_EQ(fs::exists(path), c.outcome == kKept);
    switch (c.outcome) {
      case kCompleted:
        EXPECT_FALSE(removed || volume_removed);
        ASSERT_NE(stored(*s, "box"), nullptr);
        EXPECT_EQ(stored(*s, "box")->key_path, key);
        EXPECT_NE(config().find("Host box\n"), std::string::npos) << config();
        EXPECT_NE(config().find("    IdentityFile " + key + "\n"), std::string::npos) << config();
        break;
      case kUndone:
        // The container is removed only when one existed, but the volume the record says it made
        // goes in every undo, including "never created".
        EXPECT_EQ(removed, c.container.has_value());
        EXPECT_TRUE(volume_removed);
        EXPECT_EQ(stored(*s, "box"), nullptr);
        EXPECT_EQ(config().find("Host box"), std::string::npos) << config();
        break;
      case kUntouched:
      case kKept:
        // Neither the container nor any volume is removed, and the state entry is exactly as the
        // case set it up.
        EXPECT_EQ(f.count({"rm"}), 0u);
        EXPECT_EQ(f.count({"volume", "rm"}), 0u);
        EXPECT_EQ(stored(*s, "box") != nullptr, c.entry_stored);
        break;
    }
    // Clears a record that stayed so the next case's leave starts from an empty folder; a missing
    // file is ignored.
    std::error_code gone;
    fs::remove(path, gone);
  }
}

TEST_F(OperationRecovery, ARemovalIsFinishedAndARenameEndsUnderTheNameTheEngineShows) {
  const std::string id = id_for("box");
  // A removal cut short after the container went: volumes, entry and block go.
  ASSERT_TRUE(state::add_vm(home.app(), {"box", key, "box", "127.0.0.1", {}}).ok());
  ASSERT_TRUE(ssh_config::upsert_host("box", "127.0.0.1", 23001, "ubuntu", key).ok());
  OperationRecord removal;
  removal.kind = OperationRecord::Kind::Remove;
  removal.name = "box";
  removal.container_id = id;
  removal.volumes = {home_volume_name("box"), sshkeys_volume_name("box")};
  {
    const std::string path = leave(removal);
    FakeRunner f;
    // The container's id is no longer known to the engine, so recovery must not try to remove the
    // container again.
    f.on_exact({"inspect", id}, FakeRunner::exit_with(1, "[]", "Error: No such object: " + id));
    f.on({"volume", "inspect"}, FakeRunner::ok("<no value>\n"));
    platform::ScopedRunner scope(f);
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(recover_operations(home.app()).ok());
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_EQ(f.count({"rm"}), 0u);
    // Both volumes the record lists are removed, even though the container was already gone.
    EXPECT_EQ(f.count({"volume", "rm"}), 2u);
    EXPECT_TRUE(state::load(home.app())->vms.empty());
    EXPECT_EQ(config().find("Host box"), std::string::npos) << config();
    EXPECT_FALSE(fs::exists(path));
  }

  // A rename: the engine shows the new name, or still the old one.
  for (const std::string shown : {"box2", "box"}) {
    SCOPED_TRACE("the engine shows " + shown);
    // Resets to a state with only "box" and a Host block for "box" and none for "box2", as before
    // the rename began.
    ASSERT_TRUE(state::save(home.app(), state::AppState{}).ok());
    ASSERT_TRUE(state::add_vm(home.app(), {"box", key, "box", "127.0.0.1", {}}).ok());
    ASSERT_TRUE(ssh_config::remove_host_alias("box2").ok());
    ASSERT_TRUE(ssh_config::upsert_host("box", "127.0.0.1", 23001, "ubuntu", key).ok());
    OperationRecord rename;
    rename.kind = OperationRecord::Kind::Rename;
    rename.name = "box";
    rename.new_name = "box2";
    rename.container_id = id;
    const std::string path = leave(rename);
    FakeRunner f;
    f.on_exact({"inspect", id},
               FakeRunner::ok(inspect_json(ContainerJson(shown).id(id).owner(own_uid()).published(23001))));
    platform::ScopedRunner scope(f);
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(recover_operations(home.app()).ok());
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(fs::exists(path));
    auto s = state::load(home.app());
    ASSERT_EQ(s->vms.size(), 1u);
    // Both the entry's name and its host alias follow the engine, and only that name keeps a Host
    // block.
    EXPECT_EQ(s->vms[0].vm_name, shown);
    EXPECT_EQ(s->vms[0].host_alias, shown);
    const std::string other = shown == "box" ? "box2" : "box";
    EXPECT_NE(config().find("Host " + shown + "\n"), std::string::npos) << config();
    EXPECT_EQ(config().find("Host " + other + "\n"), std::string::npos) << config();
    // Recovery never renames the container itself; it only brings the records in line with what
    // the engine shows.
    EXPECT_EQ(f.count({"rename"}), 0u);
  }
}

TEST_F(OperationRecovery, ARecordOfARunningOperationOrOneThatCannotBeReadIsLeftAlone) {
  auto folder = operation_folder();
  ASSERT_TRUE(folder.ok());
  // A truncated JSON object under its own lock key is a record that cannot be read.
  const std::string unreadable = *folder + "/" + lock_key("odd") + ".json";
  std::ofstream(unreadable) << "{\"operation\":";
  // This record belongs to "box", whose operation is still running in the holder thread.
  const std::string live = leave(install_record(key, id_for("box")));

  // The operation of "box" runs in another thread: it holds the name's lock.
  std::mutex mu;
  std::condition_variable cv;
  bool held = false, done = false;
  // The holder takes the rebuild lock of "box" and keeps it until the main thread sets done.
  std::thread holder([&] {
    auto lock = RebuildLock::acquire("box");
    ASSERT_TRUE(lock.ok());
    std::unique_lock<std::mutex> l(mu);
    held = true;
    cv.notify_all();
    cv.wait(l, [&] { return done; });
  });
  {
    // Recovery must not start until the lock is held; otherwise it could find the name free and
    // finish the live record.
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return held; });
  }
  FakeRunner f;
  platform::ScopedRunner scope(f);
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(recover_operations(home.app()).ok());
  const std::string err = ::testing::internal::GetCapturedStderr();
  {
    // The holder is released only after recovery has returned, so the lock is held for the whole
    // pass.
    std::lock_guard<std::mutex> l(mu);
    done = true;
  }
  cv.notify_all();
  holder.join();
  // No engine command runs: the unreadable record is skipped, and the live one is skipped because
  // its name's lock is taken.
  EXPECT_TRUE(f.arg_lists().empty());
  EXPECT_TRUE(fs::exists(live));
  EXPECT_TRUE(fs::exists(unreadable));
  // Only the record that cannot be read gets a line here.
  EXPECT_NE(err.find("the record cannot be read and is left in place"), std::string::npos) << err;
  // The pass writes no block for the names of the readable one.
  EXPECT_EQ(names_under_operation(), (std::set<std::string>{"box"}));
}

}  // namespace
}  // namespace docker::container
