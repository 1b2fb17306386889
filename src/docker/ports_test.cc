/*
 * Tests the port choice, the conflict-text match and the two repair entry points. The pure
 * functions are driven by a freeness callback or by real sockets on 127.0.0.1. The repair tests
 * install a FakeRunner through ScopedRunner, so every engine command gets canned output and is
 * recorded. They then assert on the counts and argument lists of those commands. Listener and
 * free_port make a port really taken or really free for the port_is_free check that the repair
 * makes.
 */
#include "docker/ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

#include "docker/container.h"
#include "docker/inspect_fixture.h"
#include "docker/recreate.h"
#include "docker/selection.h"
#include "platform/fake_runner.h"

namespace docker::container {
namespace {

using platform::FakeRunner;

// A foreign program's listener on 127.0.0.1:port (without address reuse).
class Listener {
 public:
  // ok() is true only when both bind and listen succeed; every test asserts it first, because a
  // port already held elsewhere fails the bind and the later expectations would then test nothing.
  explicit Listener(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 1) == 0;
  }
  // The port stays held until the Listener leaves scope, which in the tests is the end of the
  // whole case loop.
  ~Listener() { ::close(fd_); }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// The expected values pin the hash for fixed names, the empty name included; each lies within
// 20000..29999.
TEST(PreferredPort, HashesTheNameIntoTheRange) {
  struct Case {
    const char* name;
    uint16_t port;
  } cases[] = {{"a", 21996}, {"abc", 23931}, {"sandbox-1", 27166}, {"", 26037}};
  for (const auto& c : cases) EXPECT_EQ(preferred_port(c.name), c.port) << c.name;
}

// Only ports below 21996 count as free, so 21996..29999 (8004 ports) are refused, then the search
// wraps to 20000 and accepts it.
TEST(PickPort, TriesFromThePreferredPortAndWrapsAfter29999) {
  std::vector<uint16_t> tried;
  // Everything from "a"'s preferred port 21996 to 29999 is taken.
  auto r = pick_port_with("a", [&](uint16_t p) {
    tried.push_back(p);
    return p < 21996;
  });
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 20000);
  // 8004 refused ports plus the accepted 20000 is 8005 calls: the one before last is 29999 and the
  // last is 20000.
  ASSERT_EQ(tried.size(), 29999u - 21996u + 2u);
  EXPECT_EQ(tried.front(), 21996);
  EXPECT_EQ(tried[tried.size() - 2], 29999);
}

// All 10000 candidates are refused, so the callback runs exactly PORT_RANGE_SIZE times;
// system_chosen_port then binds port 0 and the kernel hands back a nonzero port.
TEST(PickPort, FallsBackToASystemChosenPortWhenTheRangeIsFull) {
  int calls = 0;
  auto r = pick_port_with("a", [&](uint16_t) {
    ++calls;
    return false;
  });
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_NE(*r, 0);
  EXPECT_EQ(calls, 10000);
}

// Holding the preferred port makes open_listener's bind fail there, so pick_port_for must move on
// to another port that is still inside the range.
TEST(PickPort, SkipsAPortAForeignListenerHolds) {
  const std::string name = "tbtest-ports-" + std::to_string(::getpid());
  const uint16_t first = preferred_port(name);
  Listener held(first);
  ASSERT_TRUE(held.ok());
  EXPECT_FALSE(port_is_free(first));
  auto r = pick_port_for(name);
  ASSERT_TRUE(r.ok());
  EXPECT_NE(*r, first);
  EXPECT_GE(*r, 20000);
  EXPECT_LE(*r, 29999);
}

TEST(IsPortConflict, RecognisesTheEnginesTexts) {
  struct Case {
    const char* text;
    bool conflict;
  } cases[] = {
      {"Bind for 127.0.0.1:21996 failed: port is already allocated", true},
      {"ADDRESS ALREADY IN USE", true},
      {"Error starting userland proxy: listen tcp4 127.0.0.1:42210: bind: address already in use", true},
      {"cannot listen on the TCP port: listen tcp4 127.0.0.1:42310: bind: address already in use", true},
      {"failed to ... BIND FOR x", true},
      {"bind for 127.0.0.1:1", false},
      {"container failed to start", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_port_conflict(c.text), c.conflict) << c.text;
}

// A labelled container with an id, as a rebuild needs it.
std::string inspect_json(const std::string& status, const std::string& error, std::optional<uint16_t> port) {
  // Status and Error feed the record's status and last error; the Id lets the rebuild commit by id
  // rather than by name.
  nlohmann::json a = {{"Id", testing::id_for("box")},
                      {"State", {{"Status", status}, {"Error", error}}},
                      {"Config", {{"Labels", {{"us.halvorix.tarnow", "1"}}}}},
                      {"Mounts", nlohmann::json::array()}};
  // PortBindings is always an object; 22/tcp appears only when a port is given, which is what
  // "created without a port" relies on.
  a["HostConfig"]["PortBindings"] = nlohmann::json::object();
  if (port) a["HostConfig"]["PortBindings"]["22/tcp"] = {{{"HostIp", "127.0.0.1"}, {"HostPort", std::to_string(*port)}}};
  return nlohmann::json::array({a}).dump();
}

class HealTest : public ::testing::Test {
 protected:
  // SetUp runs before each test body creates its FakeRunner, so nothing this call does is recorded
  // in that fake.
  void SetUp() override { (void)selection::active_runtime(); }
};

// Every create prints the id of the container it made, as both engines do.
void creates_print_ids(FakeRunner& f) { f.on({"create"}, FakeRunner::ok(testing::id_for("made") + "\n")); }

// A port nothing listens on right now.
uint16_t free_port() {
  // Binding to port 0 lets the kernel choose; the port is read back and the socket closed, so the
  // port is free only as of that close.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// While a rebuild holds the sandbox (in this process or another), its new
// container waits "created" on the port the backup still holds: not repaired.
TEST_F(HealTest, ASandboxBeingRebuiltIsLeftAlone) {
  // Another thread holds RebuildLock for "box". try_acquire in heal_if_port_conflict then finds it
  // taken and answers nothing, even though the canned inspect reports a conflict.
  FakeRunner f;
  f.on({"inspect"}, FakeRunner::ok(R"([{"State": {"Status": "created", "Error": "port is already allocated"}}])"));
  platform::ScopedRunner scope(f);
  std::promise<void> held, done;
  std::thread rebuild([&] {
    auto lock = RebuildLock::acquire("box");
    ASSERT_TRUE(lock.ok()) << lock.error();
    held.set_value();
    done.get_future().wait();
  });
  // Waiting on held makes sure the lock is taken before the heal call; done keeps it held until
  // that call has returned.
  held.get_future().wait();
  auto r = heal_if_port_conflict("box");
  done.set_value();
  rebuild.join();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_FALSE(r->has_value());
  // No command was recorded at all: the call returned before inspect ran.
  EXPECT_TRUE(f.arg_lists().empty());
}

// Each case must end in nothing and no commit. A failed inspect, unparseable or non-array output,
// or an empty array stop early; "exited" with no error is neither a conflict nor "created". A free
// or absent port is not taken, "Created" fails the case-sensitive status test, and record_if_named
// rejects the other container.
TEST_F(HealTest, LeavesAloneWhatIsNotAPortConflict) {
  const uint16_t taken = free_port();
  Listener foreign(taken);
  ASSERT_TRUE(foreign.ok());
  const std::vector<std::pair<const char*, platform::Output>> cases = {
      {"gone", FakeRunner::exit_with(1, "[]", "No such object")},
      {"not json", FakeRunner::ok("garbage")},
      {"not an array", FakeRunner::ok("{}")},
      {"empty array", FakeRunner::ok("[]")},
      {"exited, empty error, port taken", FakeRunner::ok(inspect_json("exited", "", taken))},
      {"created without a port", FakeRunner::ok(inspect_json("created", "", std::nullopt))},
      {"created, port free", FakeRunner::ok(inspect_json("created", "", free_port()))},
      {"Created is not created", FakeRunner::ok(inspect_json("Created", "", taken))},
      // The engine took the name for the start of this container's id: it is not the sandbox.
      {"another container's", FakeRunner::ok(testing::inspect_json(
                                  testing::ContainerJson("other").error("port is already allocated")))},
  };
  for (const auto& [why, answer] : cases) {
    SCOPED_TRACE(why);
    FakeRunner f;
    f.on({"inspect"}, answer);
    platform::ScopedRunner scope(f);
    auto r = heal_if_port_conflict("box");
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->has_value());
    EXPECT_EQ(f.count({"commit"}), 0u);
  }
}

// The two repair routes: a last error that is_port_conflict recognises, or status "created" with a
// configured port that the foreign Listener holds.
TEST_F(HealTest, RepairsAConflictOrATakenPortOfANeverStartedSandbox) {
  const uint16_t taken = free_port();
  Listener foreign(taken);
  ASSERT_TRUE(foreign.ok());
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"last error names the port", inspect_json("exited", "Bind for 127.0.0.1:1 failed: port is already allocated", 1)},
      {"created on a taken port", inspect_json("created", "", taken)},
  };
  for (const auto& [why, json] : cases) {
    SCOPED_TRACE(why);
    FakeRunner f;
    f.on({"inspect"}, FakeRunner::ok(json));
    creates_print_ids(f);
    platform::ScopedRunner scope(f);
    auto r = heal_if_port_conflict("tbtest-heal-box");
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_TRUE(r->has_value());
    // Read once, and rebuilt by the id that one inspect gave.
    EXPECT_EQ(f.count({"inspect", "tbtest-heal-box"}), 1u);
    EXPECT_EQ(f.count({"commit", "--change", "LABEL " + owner_label(), testing::id_for("box")}), 1u);
    EXPECT_EQ(f.count({"commit"}), 1u);
    bool published = false;
    for (auto& a : f.arg_lists())
      if (!a.empty() && a[0] == "create") published = a[10] == "127.0.0.1:" + std::to_string(**r) + ":22/tcp";
    EXPECT_TRUE(published);
  }
}

// An inspect that cannot start is returned as an error, unlike a nonzero exit, which yields
// nothing; a commit exiting 1 surfaces its stderr inside the error.
TEST_F(HealTest, AnInspectThatCannotStartIsAnErrorAndAFailedRebuildIsPassedOn) {
  {
    FakeRunner f;
    f.fail_start({"inspect"}, "No such file or directory");
    platform::ScopedRunner scope(f);
    auto r = heal_if_port_conflict("box");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "No such file or directory");
  }
  {
    FakeRunner f;
    f.on({"inspect"}, FakeRunner::ok(inspect_json("exited", "address already in use", 1)));
    f.on({"commit"}, FakeRunner::exit_with(1, "", "disk full"));
    platform::ScopedRunner scope(f);
    auto r = heal_if_port_conflict("box");
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("failed: disk full"), std::string::npos);
  }
}

// heal_port must not rebuild without the folders. A failed inspect, or output that inspect_record
// cannot read, such as a warning line before the JSON, ends in an error with no create and no
// commit.
TEST_F(HealTest, HealPortKeepsTheSharedFoldersAndStopsWhenTheyCannotBeRead) {
  const std::string with_bind = testing::inspect_json(testing::ContainerJson("tbtest-heal-box").binds({{"/src", "/home/ubuntu/src"}}));
  struct Case {
    const char* what;
    std::optional<std::string> inspect;  // nothing: the inspect cannot be run
    size_t create_size;                  // 20 with the one folder and the owner label; 0: nothing is created
  } cases[] = {
      {"folders read", with_bind, 20},
      {"inspect not run", std::nullopt, 0},
      {"warning before the JSON", "WARNING: x\n" + with_bind, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeRunner f;
    if (c.inspect)
      f.on({"inspect"}, FakeRunner::ok(*c.inspect));
    else
      f.fail_start({"inspect"}, "gone");
    creates_print_ids(f);
    platform::ScopedRunner scope(f);
    auto r = heal_port("tbtest-heal-box");
    EXPECT_EQ(r.ok(), c.create_size != 0);
    size_t size = 0;
    // The size of the last create's argument list: 20 when the bind and the owner label were
    // passed.
    for (auto& a : f.arg_lists())
      if (!a.empty() && a[0] == "create") size = a.size();
    EXPECT_EQ(size, c.create_size);
    if (c.create_size == 0) {
      EXPECT_EQ(f.count({"commit"}), 0u) << "nothing changed";
    }
  }
}

}  // namespace
}  // namespace docker::container
