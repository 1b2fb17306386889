/*
 * Tests the engine layer. The pure readers are run on literal and saved engine output: ports,
 * status words, listing lines, owner values and port bindings. The commands run against a
 * FakeRunner that each test installs through Engine. The fake records every call's arguments, time
 * limit, stream modes and standard input, so the tests check the exact command sent as well as the
 * answer read from it. Tests that need another runner install a second one in an inner scope.
 */
#include "docker/container.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "docker/inspect_fixture.h"
#include "platform/fake_runner.h"

namespace docker::container {

// GoogleTest finds PrintTo through argument-dependent lookup in VmInfo's own namespace. It
// therefore sits outside the anonymous namespace, and failing comparisons print the status, the
// number of ips and the port.
void PrintTo(const VmInfo& v, std::ostream* os) {
  *os << "{" << v.status << ", " << v.ips.size() << " ips, port "
      << (v.ssh_port ? std::to_string(*v.ssh_port) : std::string("none")) << "}";
}

namespace {

using platform::FakeRunner;
using Strings = std::vector<std::string>;

std::string fixture(const std::string& rel) {
  std::string text = testing::engine_fixture(rel);
  EXPECT_FALSE(text.empty()) << rel;
  return text;
}

// The engine calls a fake saw, without the `which` runs of the program lookup.
std::vector<Strings> engine_calls(const FakeRunner& fake) {
  std::vector<Strings> v;
  for (const auto& c : fake.calls())
    if (c.program != "which") v.push_back(c.args);
  return v;
}

// A fake engine installed for one test, queries pinned to one runtime.
struct Engine {
  // Members are built in declaration order: the fake, then the runner scope that refers to it,
  // then the runtime pin. They are destroyed in reverse, so the scope is removed before the fake
  // goes away.
  explicit Engine(ContainerRuntime rt = ContainerRuntime::Docker) : pin(rt) {}
  FakeRunner fake;
  platform::ScopedRunner scope{fake};
  ScopedQueryRuntime pin;
};

// Leading zeros are accepted ("0042" is 42), and so is one "+". Any sign other than a single plus,
// any space or suffix, and anything above 65535 gives nothing; that includes a value too long for
// a machine integer.
TEST(ContainerParsePort, AcceptsOnlyAnOptionalPlusAndDigitsUpTo65535) {
  struct Case { const char* in; std::optional<uint16_t> want; };
  const Case cases[] = {
      {"22", 22}, {"+2200", 2200}, {"0", 0}, {"65535", 65535}, {"0042", 42},
      {"65536", std::nullopt}, {"99999999999", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt},
      {"-", std::nullopt}, {"-1", std::nullopt}, {"++1", std::nullopt}, {" 22", std::nullopt},
      {"22 ", std::nullopt}, {"2a", std::nullopt}, {"22/tcp", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_port(c.in), c.want) << '"' << c.in << '"';
}

// The first entry whose container port is 22 wins, whatever its protocol. Its host side must come
// after a ":" and pass parse_port: "-1" and "70000" are skipped, so the third entry's 42001 is
// taken. Spaces around entries and a trailing comma are tolerated.
TEST(ContainerParseSshPort, TakesTheFirstPublishedPort22) {
  struct Case { const char* column; std::optional<uint16_t> want; };
  const Case cases[] = {
      {"127.0.0.1:20000->22/tcp", 20000},
      {"127.0.0.1:42203->8080/tcp, 127.0.0.1:42202->22/tcp", 42202},
      {"127.0.0.1:42220->22/tcp, [::1]:42222->22/tcp, 127.0.0.1:42221->23/tcp", 42220},
      {"[::1]:42222->22/tcp", 42222},
      {"::1:42322->22/tcp", 42322},      // Podman writes IPv6 unbracketed
      {"0.0.0.0:5353->22/udp", 5353},    // any protocol of port 22 counts
      {"127.0.0.1:42000->2200/tcp", std::nullopt},
      {"22/tcp", std::nullopt},          // exposed, not published
      {"", std::nullopt},
      {"127.0.0.1:8080->80/tcp", std::nullopt},
      {"42000->22/tcp", std::nullopt},   // no ":" before the arrow
      {"127.0.0.1:+42000->22/tcp", 42000},
      {"127.0.0.1:-1->22/tcp, 127.0.0.1:70000->22/tcp, 127.0.0.1:42001->22/tcp", 42001},
      {"  127.0.0.1:42005->22/tcp  ,", 42005},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_ssh_port(c.column), c.want) << c.column;
}

// Every word goes through map_status, and through map_status_for under both engines. Docker only
// knows the lower-case state words, with surrounding whitespace trimmed. Podman also reads its
// human text by its first word, so "Up ... (Paused)" is Suspended and "Upgrading" stays Unknown.
TEST(ContainerStatus, MapsEngineWordsCaseSensitively) {
  struct Case { const char* word; const char* docker; const char* podman; };
  const Case cases[] = {
      {"running", "Running", "Running"},
      {"restarting", "Starting", "Starting"},
      {"created", "Stopped", "Stopped"},
      {"exited", "Stopped", "Stopped"},
      {"paused", "Suspended", "Suspended"},
      {" running\n", "Running", "Running"},
      {"Running", "Unknown", "Unknown"},
      {"", "Unknown", "Unknown"},
      {"dead", "Unknown", "Unknown"},
      // Podman 4.3's human text: only read as a state under Podman.
      {"Up 3 seconds ago", "Unknown", "Running"},
      {"Up About a minute ago", "Unknown", "Running"},
      {"Created", "Unknown", "Stopped"},
      {"Exited (0) 1 second ago", "Unknown", "Stopped"},
      {"Exited (137) 2 hours ago", "Unknown", "Stopped"},
      {"Paused", "Unknown", "Suspended"},
      {"Up 5 minutes ago (Paused)", "Unknown", "Suspended"},
      {"Upgrading", "Unknown", "Unknown"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(map_status(c.word), c.docker) << c.word;
    EXPECT_EQ(map_status_for(ContainerRuntime::Docker, c.word), c.docker) << c.word;
    EXPECT_EQ(map_status_for(ContainerRuntime::Podman, c.word), c.podman) << c.word;
  }
}

// The saved listing holds 12 labelled containers. A running one gets SANDBOX_IP as its one
// address; a stopped one gets no address and no port here.
TEST(ContainerPsLines, ReadsTheRealDockerListing) {
  auto m = parse_ps_lines(fixture("docker/ps.txt"));
  ASSERT_EQ(m.size(), 12u);
  EXPECT_EQ(m["elab-run"], (VmInfo{"Running", {"127.0.0.1"}, 42201}));
  EXPECT_EQ(m["elab-two"], (VmInfo{"Running", {"127.0.0.1"}, 42202}));
  EXPECT_EQ(m["elab-range"], (VmInfo{"Running", {"127.0.0.1"}, 42220}));
  EXPECT_EQ(m["elab-both"], (VmInfo{"Running", {"127.0.0.1"}, 42205}));
  EXPECT_EQ(m["elab-nopub"], (VmInfo{"Running", {"127.0.0.1"}, std::nullopt}));
  EXPECT_EQ(m["elab-exited"], (VmInfo{"Stopped", {}, std::nullopt}));
  EXPECT_EQ(m["elab-created"], (VmInfo{"Stopped", {}, std::nullopt}));
}

// The same four lines are read under both engines. Under Docker none of the human state texts is a
// known word, so every status is Unknown. Under Podman a stopped container keeps its published
// port, and only the running one gets an address.
TEST(ContainerPsLines, ReadsPodmanHumanStatesAsRunningOnlyUnderPodman) {
  // As Podman 4.3 prints them: human state text, ports in every state.
  const std::string out =
      "box-c|Created|127.0.0.1:42991->22/tcp\n"
      "box-r|Up 10 seconds ago|127.0.0.1:42992->22/tcp, 127.0.0.1:42993->8080/tcp\n"
      "box-e|Exited (0) 6 seconds ago|127.0.0.1:42994->22/tcp\n"
      "box-p|Paused|127.0.0.1:42995->22/tcp\n";
  auto pm = parse_ps_lines(out, ContainerRuntime::Podman);
  EXPECT_EQ(pm["box-c"], (VmInfo{"Stopped", {}, 42991}));
  EXPECT_EQ(pm["box-r"], (VmInfo{"Running", {"127.0.0.1"}, 42992}));
  EXPECT_EQ(pm["box-e"], (VmInfo{"Stopped", {}, 42994}));
  EXPECT_EQ(pm["box-p"], (VmInfo{"Suspended", {}, 42995}));
  auto dm = parse_ps_lines(out, ContainerRuntime::Docker);
  for (const auto& [name, info] : dm) EXPECT_EQ(info.status, "Unknown") << name;
}

// Several line shapes are covered. A line with fewer than three fields ("only|two") and an empty
// line are skipped. Names and states are trimmed, so " c " becomes "c" and " " becomes the empty
// name. The second "a" line replaces the first.
TEST(ContainerPsLines, SkipsShortLinesAndKeepsTheLastOfADuplicate) {
  const std::string lf =
      "a|running|127.0.0.1:1->22/tcp\n"
      "only|two\n"
      "\n"
      "b|exited|127.0.0.1:2->22/tcp|\n"  // an empty owner field: made before the owner label
      " c |running|\n"
      "a|exited|\n"
      " |paused|\n";
  // The same listing is built with CRLF endings, so a trailing "\r" must not end up in any field.
  std::string crlf;
  for (char ch : lf) {
    if (ch == '\n') crlf += '\r';
    crlf += ch;
  }
  for (const std::string* out : std::vector<const std::string*>{&lf, &crlf}) {
    auto m = parse_ps_lines(*out);
    ASSERT_EQ(m.size(), 4u);
    EXPECT_EQ(m["a"], (VmInfo{"Stopped", {}, std::nullopt}));
    EXPECT_EQ(m["b"], (VmInfo{"Stopped", {}, 2}));
    EXPECT_EQ(m["c"], (VmInfo{"Running", {"127.0.0.1"}, std::nullopt}));
    EXPECT_EQ(m[""], (VmInfo{"Suspended", {}, std::nullopt}));
    EXPECT_EQ(m.count("only"), 0u);
  }
}

// The owner field comes last: this user's uid and no value at all are listed,
// any other value (another uid, or a value that merely starts with ours) not.
TEST(ContainerPsLines, ListsThisUsersSandboxesAndThoseMadeBeforeTheOwnerLabel) {
  const std::string me = std::to_string(::geteuid());
  const std::string other = std::to_string(::geteuid() + 1);
  const std::pair<std::string, bool> cases[] = {
      {"box|running|127.0.0.1:1->22/tcp|" + me, true},
      {"box|running|127.0.0.1:1->22/tcp| " + me + " ", true},
      {"box|running|127.0.0.1:1->22/tcp|", true},
      {"box|running|127.0.0.1:1->22/tcp", true},  // a listing without the owner column
      {"box|running||" + me, true},
      {"box|running|127.0.0.1:1->22/tcp|" + other, false},
      {"box|running|127.0.0.1:1->22/tcp|0" + me, false},
      {"box|running|127.0.0.1:1->22/tcp|" + me + "|" + me, false},
      {"box|running|127.0.0.1:1->22/tcp|root", false},
  };
  for (const auto& [line, listed] : cases) {
    auto m = parse_ps_lines(line + "\n");
    EXPECT_EQ(m.count("box"), listed ? 1u : 0u) << line;
    if (listed) {
      EXPECT_EQ(m["box"].status, "Running") << line;
    }
  }
  EXPECT_EQ(parse_ps_lines("box|running|127.0.0.1:42001->22/tcp|" + me + "\n")["box"].ssh_port, 42001);
}

// Surrounding whitespace is ignored. "+uid" and "uid0" are Other, even though parse_port would
// accept a "+": the owner value is matched as text.
TEST(ContainerOwner, TellsMineFromUnmarkedFromAnothers) {
  const std::string me = std::to_string(::geteuid());
  EXPECT_EQ(owner_of(me), Owner::Mine);
  EXPECT_EQ(owner_of(" " + me + "\n"), Owner::Mine);
  EXPECT_EQ(owner_of(""), Owner::Unmarked);
  EXPECT_EQ(owner_of("  "), Owner::Unmarked);
  for (const std::string& v : {std::to_string(::geteuid() + 1), "+" + me, me + "0", std::string("x")})
    EXPECT_EQ(owner_of(v), Owner::Other) << v;
  EXPECT_EQ(owner_label(), "us.halvorix.tarnow.owner=" + me);
}

// A name is hidden from parse_ps_lines for as long as a guard from mark_inflight lives.
// Registration is a set, so the inner guard's end removes "tb-if-box" although the outer guard
// still lives. Moving the outer guard keeps "tb-if-box-bak" hidden until the moved guard ends.
TEST(ContainerInflight, HidesNamesWhileTheGuardLives) {
  const std::string out = "tb-if-box|running|\ntb-if-box-bak|exited|\ntb-if-other|running|\n";
  {
    auto guard = mark_inflight({"tb-if-box", "tb-if-box-bak"});
    EXPECT_TRUE(is_inflight("tb-if-box"));
    auto m = parse_ps_lines(out);
    EXPECT_EQ(m.size(), 1u);
    EXPECT_EQ(m.count("tb-if-other"), 1u);
    {
      // A set, not a count: a second registration is dropped with its guard.
      auto again = mark_inflight({"tb-if-box"});
    }
    EXPECT_FALSE(is_inflight("tb-if-box"));
    EXPECT_TRUE(is_inflight("tb-if-box-bak"));
    auto moved = std::move(guard);
    EXPECT_TRUE(is_inflight("tb-if-box-bak"));
  }
  EXPECT_FALSE(is_inflight("tb-if-box-bak"));
  EXPECT_EQ(parse_ps_lines(out).size(), 3u);
}

TEST(ContainerConfiguredHostPort, ReadsThe22TcpBindingOfRealInspectOutput) {
  struct Case { const char* file; uint16_t want; };
  const Case cases[] = {
      {"docker/inspect-running.json", 42201}, {"docker/inspect-created.json", 42204},
      {"docker/inspect-range-ipv6.json", 42220}, {"podman/inspect-running.json", 42301},
      {"podman/inspect-created.json", 42304}, {"podman/inspect-range-ipv6.json", 42322},
  };
  for (const auto& c : cases) {
    auto doc = nlohmann::json::parse(fixture(c.file));
    EXPECT_EQ(configured_host_port(doc[0]), c.want) << c.file;
  }
}

// Bindings that cannot be used are skipped, such as an empty HostPort or a number rather than a
// string; the first usable one wins, so "+7" gives 7. A negative port, a null list, another
// container port, a non-object PortBindings and missing members all give nothing.
TEST(ContainerConfiguredHostPort, SkipsUnusableBindings) {
  struct Case { const char* json; std::optional<uint16_t> want; };
  const Case cases[] = {
      {R"({"HostConfig":{"PortBindings":{"22/tcp":[{"HostPort":""},{"HostPort":"42001"}]}}})", 42001},
      {R"({"HostConfig":{"PortBindings":{"22/tcp":[{"HostPort":42001},{"HostPort":"+7"}]}}})", 7},
      {R"({"HostConfig":{"PortBindings":{"22/tcp":[{"HostPort":"-1"}]}}})", std::nullopt},
      {R"({"HostConfig":{"PortBindings":{"22/tcp":null}}})", std::nullopt},
      {R"({"HostConfig":{"PortBindings":{"23/tcp":[{"HostPort":"1"}]}}})", std::nullopt},
      {R"({"HostConfig":{"PortBindings":[]}})", std::nullopt},
      {R"({"HostConfig":{}})", std::nullopt},
      {R"({})", std::nullopt},
      {R"([])", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(configured_host_port(nlohmann::json::parse(c.json)), c.want) << c.json;
}

TEST(ContainerInspectBindMounts, ReturnsOnlyUserBindMounts) {
  Engine e;
  e.fake.on_exact({"inspect", "real"}, FakeRunner::ok(fixture("docker/inspect-running.json")));
  e.fake.on_exact({"inspect", "podman"}, FakeRunner::ok(fixture("podman/inspect-running.json")));
  // Only bind mounts with non-empty string Source and Destination come back, and never those
  // mounted at exactly "/home/ubuntu" or "/etc/ssh/host_keys". The destination "/home/ubuntu/",
  // with its slash, is kept. Untyped mounts, volumes and non-object entries are skipped. A source
  // holding spaces and a comma is kept as it is.
  e.fake.on_exact({"inspect", "mixed"}, FakeRunner::ok(R"([{"Mounts":[
      {"Type":"bind","Source":"/h/home","Destination":"/home/ubuntu"},
      {"Type":"bind","Source":"/h/home2","Destination":"/home/ubuntu/"},
      {"Type":"bind","Source":"/h/keys","Destination":"/etc/ssh/host_keys"},
      {"Type":"bind","Source":"","Destination":"/x"},
      {"Type":"bind","Source":"/h/nodst","Destination":""},
      {"Type":"bind","Source":7,"Destination":"/y"},
      {"Type":"volume","Source":"/var/lib/v","Destination":"/z"},
      "not an object",
      {"Source":"/h/untyped","Destination":"/u"},
      {"Type":"bind","Source":"/h/a b,c","Destination":"/work/a"}]}])"));
  e.fake.on_exact({"inspect", "gone"}, FakeRunner::exit_with(1, "[]", "Error: No such object: gone"));
  e.fake.on_exact({"inspect", "text"}, FakeRunner::ok("not json"));
  e.fake.on_exact({"inspect", "warned"}, FakeRunner::ok("WARNING: something\n[{\"Mounts\": []}]"));
  e.fake.on_exact({"inspect", "refused"}, FakeRunner::exit_with(1, "", "permission denied\n"));
  e.fake.on_exact({"inspect", "empty"}, FakeRunner::ok("[]"));
  e.fake.on_exact({"inspect", "nomounts"}, FakeRunner::ok(R"([{"Mounts":null}])"));
  e.fake.fail_start({"inspect", "nostart"}, "No such file or directory");
  // Output that would end the process or overflow the stack if read without bounds.
  e.fake.on_exact({"inspect", "deep"}, FakeRunner::ok("[{\"Mounts\":[" + std::string(100000, '[')));
  e.fake.on_exact({"inspect", "overflow"}, FakeRunner::ok(R"([{"Mounts":[{"Type":"bind","Size":1e999}]}])"));

  using F = std::vector<state::SharedFolder>;
  EXPECT_EQ(*inspect_bind_mounts("real"), (F{{"/Users/me/lab/bind", "/home/ubuntu/bind"}}));
  EXPECT_EQ(*inspect_bind_mounts("podman"), (F{{"/Users/me/lab/bind", "/home/ubuntu/bind"}}));
  EXPECT_EQ(*inspect_bind_mounts("mixed"), (F{{"/h/home2", "/home/ubuntu/"}, {"/h/a b,c", "/work/a"}}));
  // An unknown container, an empty array and a null Mounts list all give no folders, and none of
  // them is an error.
  for (const char* name : {"gone", "empty", "nomounts"}) {
    auto r = inspect_bind_mounts(name);
    ASSERT_TRUE(r.ok()) << name;
    EXPECT_TRUE(r->empty()) << name;
  }
  // An answer that cannot be read is no "no folders": a rebuild would drop them.
  const std::pair<const char*, const char*> unreadable[] = {
      {"text", "docker inspect text failed: the engine's answer is not a container description"},
      {"warned", "docker inspect warned failed: the engine's answer is not a container description"},
      {"refused", "docker inspect refused failed: permission denied"},
      {"deep", "docker inspect deep failed: the engine's answer is not a container description"},
      {"overflow", "docker inspect overflow failed: the engine's answer is not a container description"},
  };
  for (const auto& [name, message] : unreadable) {
    auto r = inspect_bind_mounts(name);
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error(), message);
  }
  // When the engine program cannot start at all, the runner's own message is passed on without the
  // "docker ... failed:" prefix.
  auto failed = inspect_bind_mounts("nostart");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "No such file or directory");
}

// Under Podman too, the message begins "docker". Standard output is ignored and standard error is
// trimmed. An empty standard error leaves the message ending in "failed: ". A process ended by a
// signal still reports its error text. A start failure is only the runner's text, and the last
// call shows the command was still attempted.
TEST(ContainerDockerRun, ReportsTheArgumentsAndTheTrimmedStandardError) {
  Engine e(ContainerRuntime::Podman);
  e.fake.on_exact({"start", "box"}, FakeRunner::exit_with(125, "out is ignored", "Error: port taken\n"));
  e.fake.on_exact({"stop", "quiet"}, FakeRunner::exit_with(1));
  e.fake.on_exact({"rm", "-f", "box"}, FakeRunner::ok("box\n"));
  e.fake.on_call({"kill"}, [](const platform::Command&) {
    platform::Output o;
    o.signal = 9;
    o.err = "killed";
    return base::Result<platform::Output>(o);
  });
  e.fake.fail_start({"restart"}, "Permission denied");

  EXPECT_TRUE(docker_run({"rm", "-f", "box"}).ok());
  EXPECT_EQ(docker_run({"start", "box"}).error(), "docker start box failed: Error: port taken");
  EXPECT_EQ(docker_run({"stop", "quiet"}).error(), "docker stop quiet failed: ");
  EXPECT_EQ(docker_run({"kill", "box"}).error(), "docker kill box failed: killed");
  EXPECT_EQ(docker_run({"restart", "box"}).error(), "Permission denied");
  EXPECT_EQ(engine_calls(e.fake).back(), (Strings{"restart", "box"}));
}

// The engine's wording is read in one place, into a kind the callers branch
// on; the message the page shows stays as it was, the names shown in it in
// place of the ids the command ran with.
TEST(ContainerDockerRun, AFailureCarriesTheKindTheEnginesTextSays) {
  // The kind is read from the engine's text alone, so the "failed" in the message has no effect.
  // "No such" wording about a container, volume or object is NotFound. A missing socket file is
  // Other, although it also says "no such". The call runs with the id, but the message shows the
  // name from `shown`.
  struct Case {
    const char* engine_says;
    base::ErrorKind kind;
  } cases[] = {
      {"Error response from daemon: driver failed programming external connectivity on endpoint box: Bind for "
       "127.0.0.1:23000 failed: port is already allocated",
       base::ErrorKind::PortConflict},
      {"Error response from daemon: Cannot restart container box: listen tcp4 127.0.0.1:23000: bind: address already "
       "in use",
       base::ErrorKind::PortConflict},
      {"Error: unable to start container \"ab12\": cannot listen on the TCP port: listen tcp4 127.0.0.1:23000: bind: "
       "address already in use",
       base::ErrorKind::PortConflict},
      {"Error response from daemon: No such container: box", base::ErrorKind::NotFound},
      {"Error: no container with name or ID \"box\" found: no such container", base::ErrorKind::NotFound},
      {"Error response from daemon: get tarnow-belfry-home-box: no such volume", base::ErrorKind::NotFound},
      {"Error: no such object: \"box\"", base::ErrorKind::NotFound},
      // Our own "failed" in the message made this one a conflict when the message was matched.
      {"Error: bind for /srv/a is not allowed", base::ErrorKind::Other},
      {"dial unix /var/run/docker.sock: connect: no such file or directory", base::ErrorKind::Other},
      {"", base::ErrorKind::Other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.engine_says);
    EXPECT_EQ(engine_error_kind(c.engine_says), c.kind);
    Engine e;
    e.fake.on({"start"}, FakeRunner::exit_with(1, "", std::string(c.engine_says) + "\n"));
    auto r = docker_run({"start", testing::id_for("box")}, {"start", "box"});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "docker start box failed: " + std::string(c.engine_says));
    EXPECT_EQ(r.error_kind(), c.kind);
    EXPECT_EQ(engine_calls(e.fake).back(), (Strings{"start", testing::id_for("box")}));
  }
  // A time-out carries no engine wording and is always Other.
  Engine e;
  e.fake.on({"start"}, FakeRunner::timed_out_output());
  EXPECT_EQ(docker_run({"start", "box"}).error_kind(), base::ErrorKind::Other);
}

// The limit depends on the command. commit gets SNAPSHOT_LIMIT, build gets IMAGE_BUILD_LIMIT and
// "machine start" gets MACHINE_START_LIMIT. Everything else, the exec calls included, gets
// ENGINE_CALL_LIMIT. A command that hits its limit fails with a "no answer within" message.
TEST(ContainerDockerRun, EveryEngineCallHasATimeLimitThatFitsIt) {
  Engine e;
  e.fake.on_exact({"stop", "hung"}, FakeRunner::timed_out_output());
  using std::chrono::milliseconds;
  struct Case {
    Strings args;
    milliseconds limit;
  } cases[] = {
      {{"start", "box"}, cli::ENGINE_CALL_LIMIT},
      {{"rm", "-fv", "box"}, cli::ENGINE_CALL_LIMIT},
      {{"commit", "box", "snap:1"}, cli::SNAPSHOT_LIMIT},
      {{"build", "-t", "img", "/ctx"}, cli::IMAGE_BUILD_LIMIT},
      {{"machine", "start"}, cli::MACHINE_START_LIMIT},
  };
  for (const auto& tc : cases) {
    e.fake.clear_calls();
    (void)docker_run(tc.args);
    auto calls = e.fake.calls();
    ASSERT_FALSE(calls.empty());
    ASSERT_TRUE(calls.back().timeout.has_value()) << tc.args[0];
    EXPECT_EQ(*calls.back().timeout, tc.limit) << tc.args[0];
  }
  // The exec calls into a sandbox are bounded too.
  e.fake.clear_calls();
  (void)exec_capture_output("box", "true");
  (void)exec_with_stdin("box", "cat", "x");
  for (const auto& c : e.fake.calls())
    if (c.program != "which") {
      EXPECT_EQ(c.timeout, std::optional<milliseconds>(cli::ENGINE_CALL_LIMIT));
    }
  EXPECT_EQ(docker_run({"stop", "hung"}).error(), "docker stop hung failed: no answer within 120 s");
  EXPECT_LT(cli::ENGINE_CALL_LIMIT, cli::IMAGE_BUILD_LIMIT);
}

// vm_state maps whitespace-only output to Unknown; a non-zero exit and a failed start both give
// nothing. container_exists asks with --type=container and discards both streams; exit 1 is false,
// and a failed start is an error. host_port_for skips lines it cannot read and CRLF endings, so it
// takes 42201 from the third line. Podman's empty output for a stopped container gives nothing.
TEST(ContainerQueries, RunTheirExactArgumentsAndReadTheAnswer) {
  Engine e;
  e.fake.on_exact({"inspect", "--format", "{{.State.Status}}", "run"}, FakeRunner::ok("running\n"));
  e.fake.on_exact({"inspect", "--format", "{{.State.Status}}", "odd"}, FakeRunner::ok("  \n"));
  e.fake.on_exact({"inspect", "--format", "{{.State.Status}}", "gone"}, FakeRunner::exit_with(1, "", "no such"));
  e.fake.fail_start({"inspect", "--format", "{{.State.Status}}", "nostart"}, "ENOENT");
  e.fake.on_exact({"inspect", "--type=container", "box"}, FakeRunner::ok("[{}]"));
  e.fake.on_exact({"inspect", "--type=container", "image-only"}, FakeRunner::exit_with(1));
  e.fake.fail_start({"inspect", "--type=container", "nostart"}, "ENOENT");
  e.fake.on_exact({"port", "run", "22/tcp"}, FakeRunner::ok("garbage\n127.0.0.1:x\r\n127.0.0.1:42201\r\n[::1]:42222\n"));
  e.fake.on_exact({"port", "stopped-podman", "22/tcp"}, FakeRunner::ok(""));
  e.fake.on_exact({"port", "stopped", "22/tcp"}, FakeRunner::exit_with(1, "", "No public port '22/tcp' published"));
  e.fake.fail_start({"port", "nostart"}, "ENOENT");

  EXPECT_EQ(vm_state("run"), "Running");
  EXPECT_EQ(vm_state("odd"), "Unknown");
  EXPECT_EQ(vm_state("gone"), std::nullopt);
  EXPECT_EQ(vm_state("nostart"), std::nullopt);

  EXPECT_EQ(*container_exists("box"), true);
  EXPECT_EQ(*container_exists("image-only"), false);
  EXPECT_EQ(container_exists("nostart").error(), "ENOENT");
  for (const auto& c : e.fake.calls()) {
    if (c.args.size() > 1 && c.args[1] == "--type=container") {
      EXPECT_EQ(c.stdout_mode, platform::Stream::Null);
      EXPECT_EQ(c.stderr_mode, platform::Stream::Null);
    }
  }

  EXPECT_EQ(host_port_for("run"), 42201);
  EXPECT_EQ(host_port_for("stopped-podman"), std::nullopt);
  EXPECT_EQ(host_port_for("stopped"), std::nullopt);
  EXPECT_EQ(host_port_for("nostart"), std::nullopt);
}

// remove_image reports nothing: a refused removal and a failed start both pass. Both streams of
// the call are discarded.
TEST(ContainerRemoveImage, IgnoresEveryOutcome) {
  Engine e;
  e.fake.on({"rmi", "used"}, FakeRunner::exit_with(1, "", "image is being used"));
  e.fake.fail_start({"rmi", "nostart"}, "ENOENT");
  remove_image("used");
  remove_image("nostart");
  auto calls = e.fake.calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls.back().args, (Strings{"rmi", "nostart"}));
  EXPECT_EQ(calls.back().stdout_mode, platform::Stream::Null);
  EXPECT_EQ(calls.back().stderr_mode, platform::Stream::Null);
}

// The script runs through "bash -lc" as SANDBOX_USER. The captured output keeps its raw bytes,
// including 0xff, and the trailing newline of standard error. exec_with_stdin adds "-i" and always
// passes standard input, even when that input is empty.
TEST(ContainerExec, RunsBashAsTheSandboxUserAndReturnsTheRawOutcome) {
  Engine e;
  e.fake.on({"exec", "--user"}, FakeRunner::exit_with(3, "raw\xff out", "err\n"));
  e.fake.on({"exec", "-i"}, FakeRunner::exit_with(0, "read", ""));
  auto cap = exec_capture_output("box", "cat ~/.kiro/settings/mcp.json; exit 3");
  ASSERT_TRUE(cap.ok());
  EXPECT_EQ(cap->exit_code, 3);
  EXPECT_EQ(cap->out, "raw\xff out");
  EXPECT_EQ(cap->err, "err\n");

  for (const std::string& input : Strings{"{\"a\":1}\n", ""}) {
    auto in = exec_with_stdin("box", "cat > f", input);
    ASSERT_TRUE(in.ok());
    EXPECT_EQ(in->out, "read");
    auto last = e.fake.calls().back();
    EXPECT_EQ(last.args, (Strings{"exec", "-i", "--user", "ubuntu", "box", "bash", "-lc", "cat > f"}));
    ASSERT_TRUE(last.stdin_data.has_value());
    EXPECT_EQ(*last.stdin_data, input);
  }
  auto calls = engine_calls(e.fake);
  EXPECT_EQ(calls.front(), (Strings{"exec", "--user", "ubuntu", "box", "bash", "-lc",
                                    "cat ~/.kiro/settings/mcp.json; exit 3"}));

  // A second runner installed in an inner scope takes over every engine call until the scope ends.
  // A timed-out exec answers exit code -1, not an error.
  FakeRunner killed;
  killed.on({"exec"}, FakeRunner::timed_out_output());
  {
    platform::ScopedRunner inner(killed);
    EXPECT_EQ(exec_capture_output("box", "x")->exit_code, -1);
  }
}

// Three `version` calls fail and no `ps` runs. An engine that cannot be reached lists no sandboxes
// instead of failing.
TEST(ContainerGetAllInfo, RunsNoListingWhenTheEngineIsDown) {
  Engine e;
  e.fake.on({"version"}, FakeRunner::exit_with(1, "", "Cannot connect to the Docker daemon"));
  auto m = get_all_info();
  ASSERT_TRUE(m.ok());
  EXPECT_TRUE(m->empty());
  EXPECT_EQ(e.fake.count({"version"}), 3u);
  EXPECT_EQ(e.fake.count({"ps"}), 0u);
}

TEST(ContainerGetAllInfo, ListsTheLabelledContainersOfTheEngine) {
  Engine e(ContainerRuntime::Podman);
  e.fake.on({"version"}, FakeRunner::ok("4.3.1\n"));
  // The second line's owner value is another uid, so only "box" is listed, and its Podman human
  // state reads as Running.
  e.fake.on({"ps"}, FakeRunner::ok("box|Up 2 seconds ago|127.0.0.1:42001->22/tcp|\n"
                                    "theirs|Up 2 seconds ago|127.0.0.1:42002->22/tcp|" +
                                    std::to_string(::geteuid() + 1) + "\n"));
  auto m = get_all_info();
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(*m, (std::map<std::string, VmInfo>{{"box", {"Running", {"127.0.0.1"}, 42001}}}));
  auto calls = engine_calls(e.fake);
  ASSERT_EQ(calls.size(), 2u);
  // The listing filters on SANDBOX_LABEL and prints name, state, ports and owner value joined by
  // "|", which is the order parse_ps_lines reads. Podman reaches the label with "index .Labels".
  EXPECT_EQ(calls[1], (Strings{"ps", "-a", "--filter", "label=us.halvorix.tarnow=1", "--format",
                               "{{.Names}}|{{.State}}|{{.Ports}}|{{index .Labels \"us.halvorix.tarnow.owner\"}}"}));
  // Docker's listing names one label by a method of its own.
  EXPECT_EQ(ps_args(ContainerRuntime::Docker).back(),
            "{{.Names}}|{{.State}}|{{.Ports}}|{{.Label \"us.halvorix.tarnow.owner\"}}");
}

TEST(ContainerGetAllInfo, FailsOnlyWhenTheListingCannotStart) {
  Engine e;
  e.fake.on({"version"}, FakeRunner::ok("20.10.24\n"));
  // The first `ps` rule answers once. A listing that exits non-zero is ignored, even with output
  // on it, while the later start failure is passed up as the error.
  e.fake.on({"ps"}, FakeRunner::exit_with(1, "box|running|\n", "boom")).times(1);
  e.fake.fail_start({"ps"}, "No such file or directory");
  auto failed_exit = get_all_info();
  ASSERT_TRUE(failed_exit.ok());
  EXPECT_TRUE(failed_exit->empty());
  auto failed_start = get_all_info();
  ASSERT_FALSE(failed_start.ok());
  EXPECT_EQ(failed_start.error(), "No such file or directory");
}

// Only a leading "-" is refused. The empty name passes this check, and the refusal message ends
// with the name as given.
TEST(ContainerCheckNotOption, RefusesNamesThatReadAsOptions) {
  EXPECT_TRUE(check_not_option("box-1").ok());
  EXPECT_TRUE(check_not_option("").ok());
  for (const char* bad : {"-", "--rm", "-v"}) {
    auto r = check_not_option(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error(), std::string("Tên máy ảo không hợp lệ: ") + bad);
  }
}

}  // namespace
}  // namespace docker::container
