/*
 * Builds the messages a hostile control server would send, pushes them through the fake one, and
 * measures from outside how the engine bears them. A number n fixes a made-up site's id, key and
 * addresses, so Sync and MadeUpPeerAdds speak of the same sites without sharing state. The
 * builders return lists of send commands, which SendEach delivers in order. The engine is then
 * watched through /proc for its figures, through its Unix socket for its API and log, and through
 * ip for the routes it holds.
 */
#include "tests/e2e/hostile_server/hostile.h"

#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include <fmt/format.h>

#include "lib/proc/proc.h"
#include "lib/text/base64.h"

namespace korvel::e2e::hostile {

using nlohmann::json;

namespace {

constexpr const char* kEngineSocket = "/var/run/korvel.sock";
constexpr size_t kMiB = size_t{1} << 20;

// The last part runs from 1 to 250, so .0 and .255 do not occur: base 200 and n 251 give
// 198.19.201.2. base + n / 250 must stay at or below 255.
std::string Spread(int base, int n) { return fmt::format("198.19.{}.{}", base + n / 250, n % 250 + 1); }

// Message wraps a well-formed type and data. Text carries the words themselves, for what a json
// value cannot hold, such as a cut-off object.
json Message(const std::string& type, json data) { return {{"message", {{"type", type}, {"data", std::move(data)}}}}; }
json Text(std::string text) { return {{"text", std::move(text)}}; }

// "[[[...]]]" or {"a":{"a":...}} `depth` deep.
std::string Nested(int depth, bool objects) {
  std::string text;
  // A level of objects takes six bytes, five to open and one to close; a level of lists takes two.
  text.reserve(static_cast<size_t>(depth) * 6);
  for (int i = 0; i < depth; ++i) text += objects ? "{\"a\":" : "[";
  // The innermost value is a plain 0, so the text is valid JSON: depth 2 gives [[0]] or
  // {"a":{"a":0}}.
  text += "0";
  for (int i = 0; i < depth; ++i) text += objects ? "}" : "]";
  return text;
}

// An IPv4 range, or nullopt for IPv6 and what does not parse.
struct Range {
  // May have host bits set; Holds masks both sides.
  uint32_t first = 0;
  int bits = 0;
  bool Holds(uint32_t address) const {
    // Shifting a 32-bit value by 32 is undefined, so /0 gets its mask apart. For /24 the shift is
    // 8 and the mask 0xffffff00.
    const uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
    return (address & mask) == (first & mask);
  }
};

std::optional<uint32_t> ParseIPv4(const std::string& text) {
  std::array<unsigned, 4> parts{};
  char tail = 0;
  if (std::sscanf(text.c_str(), "%u.%u.%u.%u%c", &parts[0], &parts[1], &parts[2], &parts[3], &tail) != 4) {
    return std::nullopt;
  }
  uint32_t address = 0;
  for (unsigned part : parts) {
    if (part > 255) return std::nullopt;
    address = address << 8 | part;
  }
  return address;
}

// `ip` writes the /0 route as "default" and a route to one host without a slash, which keeps the
// 32 bits below. IPv6 text fails in ParseIPv4, before its prefix length is read.
std::optional<Range> ParseRange(const std::string& dst) {
  if (dst == "default") return Range{0, 0};
  const size_t slash = dst.find('/');
  auto address = ParseIPv4(dst.substr(0, slash));
  if (!address) return std::nullopt;
  int bits = 32;
  if (slash != std::string::npos) bits = std::stoi(dst.substr(slash + 1));
  return Range{*address, bits};
}

// The 30 s lie above the 20 s that EngineApi gives curl, so a slow engine shows up as curl's own
// error.
proc::RunResult Run(std::vector<std::string> args) {
  return proc::Run(task::Context::Background(), proc::Command{args[0], {args.begin() + 1, args.end()}},
                   {.timeout = std::chrono::seconds(30)});
}

}  // namespace

std::string MadeUpSiteHost(int n) { return Spread(200, n); }
std::string MadeUpExitNodeHost(int n) { return Spread(230, n); }

// Gives 32 bytes, the length of a WireGuard public key, with n in the first four, lowest byte
// first: n 1 starts 01 00 00 00 and goes on with 5a. Different n give different keys. The cast to
// unsigned makes negative n work too; -1 starts with ff ff ff ff.
std::string MadeUpKey(int n) {
  std::array<uint8_t, 32> key;
  key.fill(0x5a);
  for (int i = 0; i < 4; ++i) key[i] = static_cast<uint8_t>(static_cast<uint32_t>(n) >> (8 * i));
  return text::Base64Encode(std::span<const uint8_t>(key));
}

// Each item has its own site id, chain, key and endpoint, so none repeats another. The 100000
// added to n keeps these keys apart from those of MadeUpSite for n below that.
json HolePunchSiteAdds(int count) {
  json items = json::array();
  for (int n = 0; n < count; ++n) {
    items.push_back(Message("client/wg/peer/holepunch/site/add",
                            {{"siteId", kFirstHolePunchSiteId + n},
                             {"chainId", fmt::format("hostile-punch-{}", n)},
                             {"exitNode", {{"publicKey", MadeUpKey(100000 + n)},
                                           {"endpoint", MadeUpExitNodeHost(n)},
                                           {"relayPort", 21820}}}}));
  }
  return items;
}

json MadeUpSite(int n) {
  // Counts like Spread: n 250 gives 100.100.1.1. The site's allowedIps hold this one address, so
  // no two made-up sites claim the same range.
  const std::string server = fmt::format("100.100.{}.{}", n / 250, n % 250 + 1);
  return {{"siteId", kFirstMadeUpSiteId + n},
          {"name", fmt::format("made-up-{}", n)},
          {"endpoint", MadeUpSiteHost(n) + ":51820"},
          {"publicKey", MadeUpKey(n)},
          {"serverIP", server},
          {"allowedIps", {server + "/32"}}};
}

// The given sites are listed as they are, ahead of the made-up ones. With made_up 0 only the given
// sites are named.
json Sync(const std::vector<json>& sites, int made_up) {
  json listed = json::array();
  for (const json& site : sites) listed.push_back(site);
  for (int n = 0; n < made_up; ++n) listed.push_back(MadeUpSite(n));
  return {{"type", "client/sync"}, {"data", {{"sites", listed}, {"exitNodes", json::array()}}}};
}

// Covers n from 0 to count - 1, the same sites that Sync lists when its made_up equals count.
json MadeUpPeerAdds(int count) {
  json items = json::array();
  for (int n = 0; n < count; ++n) {
    json site = MadeUpSite(n);
    // The chain the sync opened for the site (sync.cpp names it so).
    site["chainId"] = fmt::format("sync-{}", kFirstMadeUpSiteId + n);
    items.push_back(Message("client/wg/peer/add", std::move(site)));
  }
  return items;
}

// Each item is a send command that lacks only its "cmd", which SendEach adds. The order counts
// where a chain is opened and then cancelled under the same long id.
json MalformedRound() {
  const std::string mib(kMiB, 'm');
  const std::string long_chain(kMiB, 'c');
  const std::string four_mib(4 * kMiB, 'e');
  const std::string fifteen_mib(15 * kMiB, 'x');
  // 50 000 levels make 100 001 bytes as lists and 300 001 as objects, so these test depth rather
  // than size.
  const std::string deep_lists = Nested(50000, false);
  const std::string deep_objects = Nested(50000, true);
  // Real sites have the ids 101 to 109, so a message that the engine does take up names none of
  // them.
  constexpr int64_t kNoSuchSite = 999999;
  // The raw_b64 items give string_view a length because their bytes include NULs, where a plain
  // literal would be cut. Numbers that no json value can hold go out as text: 18446744073709551616
  // is one above the largest unsigned 64-bit integer, -9223372036854775809 one below the smallest
  // signed one, and 1e400 is beyond a double. Ports 65536 and 70000 lie above the largest port,
  // 65535.
  json items = json::array({
      // Not JSON.
      Text("{"),
      Text("not json at all"),
      Text("[1,2"),
      Text(""),
      Text("{\"type\":\"client/wg/peer/add\",\"data\":{\"siteId\":1"),
      Text("\"just a string\""),
      Text("null"),
      Text("12345"),
      {{"text", "not json, gzipped"}, {"gzip", true}},
      {{"raw_b64", text::Base64Encode(std::string_view("\x1f\x8b\x08\x00garbage", 12))}},
      {{"raw_b64", text::Base64Encode(std::string_view("\x00\x01\x02\xff", 4))}},
      // Wrong types for known types.
      Message("client/wg/peer/add", "a string"),
      Message("client/wg/peer/add", json::array()),
      Message("client/wg/peer/add", {{"siteId", "x"}}),
      Message("client/wg/peer/add", {{"siteId", kNoSuchSite}, {"endpoint", 5}}),
      Message("client/wg/peer/remove", {{"siteId", json::object()}}),
      Message("client/wg/peer/update", {{"siteId", kNoSuchSite}, {"remoteSubnets", "198.51.100.0/24"}}),
      Message("client/wg/connect", {{"sites", "no"}}),
      Message("client/sync", {{"sites", {1, 2}}}),
      Message("client/sync", {{"exitNodes", {{"a", 1}}}}),
      Message("client/wg/peer/relay", {{"siteId", kNoSuchSite}, {"relayPort", "x"}}),
      Message("client/wg/peer/unrelay", {{"siteId", kNoSuchSite}, {"endpoint", json::array()}}),
      Message("client/wg/peer/holepunch/site/add", {{"siteId", kNoSuchSite}, {"exitNode", json::array()}}),
      Message("client/wg/peer/chain/cancel", {{"chainId", 5}}),
      Message("client/wg/exitnode/connect", {{"endpoint", 5}}),
      Message("client/wg/exitnode/data/update", {{"newAliases", "x"}}),
      Message("client/wg/peer/data/add", {{"siteId", kNoSuchSite}, {"remoteSubnets", 7}}),
      Message("client/error", "a string"),
      Message("client/ping/exit-nodes", "x"),
      {{"message", {{"type", 5}, {"data", json::object()}}}},
      {{"message", {{"type", nullptr}}}},
      {{"message", {{"data", {{"siteId", 1}}}}}},
      {{"message", {{"type", json::array({"client/sync"})}}}},
      // Unknown types.
      Message("client/unknown", json::object()),
      Message("", json::object()),
      Message("client/wg/peer/add/extra", json::object()),
      Message("CLIENT/WG/PEER/ADD", json::object()),
      // Out-of-range numbers.
      Text(R"({"type":"client/wg/peer/add","data":{"siteId":1e400}})"),
      Text(R"({"type":"client/wg/peer/add","data":{"siteId":18446744073709551616}})"),
      Text(R"({"type":"client/wg/peer/remove","data":{"siteId":-9223372036854775809}})"),
      Message("client/wg/peer/relay", {{"siteId", kNoSuchSite}, {"relayEndpoint", "198.19.250.1"}, {"relayPort", 70000}}),
      Message("client/wg/peer/relay", {{"siteId", kNoSuchSite}, {"relayEndpoint", "198.19.250.1"}, {"relayPort", -1}}),
      Message("client/wg/peer/add", {{"siteId", kNoSuchSite}, {"serverPort", 1e10}}),
      Message("client/sync", {{"sites", json::array()}, {"exitNodes", {{{"endpoint", "198.19.250.1"}, {"relayPort", 65536}}}}}),
      Message("client/wg/peer/remove", {{"siteId", 1.5}}),
      // Long strings, 1 to 15 MiB, where the engine logs them.
      Message("client/wg/peer/chain/cancel", {{"chainId", long_chain}}),
      Message("client/wg/peer/holepunch/site/add",
              {{"siteId", kNoSuchSite},
               {"chainId", long_chain},
               {"exitNode", {{"publicKey", MadeUpKey(-1)}, {"endpoint", "198.19.250.1"}, {"relayPort", 21820}}}}),
      // ...and the chain it opened is cancelled again, as a server would.
      Message("client/wg/peer/chain/cancel", {{"chainId", long_chain}}),
      Message("client/wg/peer/relay",
              {{"siteId", kNoSuchSite}, {"chainId", long_chain}, {"relayEndpoint", "198.19.250.1"}, {"relayPort", 21820}}),
      Message("client/wg/peer/add", {{"siteId", kNoSuchSite}, {"name", mib}}),
      Message("client/error", {{"code", "HOSTILE"}, {"message", four_mib}, {"terminal", false}}),
      Message(fifteen_mib, json::object()),
      Message("client/wg/peer/update", {{"siteId", kNoSuchSite}, {"endpoint", fifteen_mib}}),
      Text(fifteen_mib),
      // Nesting 50 000 deep.
      Text(deep_lists),
      Text(R"({"type":"client/sync","data":{"sites":)" + deep_lists + "}}"),
      Text(R"({"type":"client/wg/peer/add","data":)" + deep_objects + "}"),
      {{"text", deep_lists}, {"gzip", true}},
  });
  return items;
}

// Builds the whole round, long strings included, only to count it. The count follows the list by
// itself, but a caller in a loop had better keep the result.
size_t MalformedKinds() { return MalformedRound().size(); }

// Stops at the first item that fails to go out; those before it have been sent already.
Status SendEach(testing::ControlServer& server, const json& items) {
  for (const json& item : items) {
    // The items are const and may be sent again, so "cmd" goes into a copy.
    json command = item;
    command["cmd"] = "send";
    if (auto sent = server.Call(std::move(command), std::chrono::seconds(60)); !sent) return Fail(sent.error());
  }
  return {};
}

// The thread uses peak_ as soon as sampler_ is built, so peak_ has to be initialised before it.
// Samples are 20 ms apart, and a shorter burst of threads can slip between two.
ThreadPeak::ThreadPeak(pid_t pid)
    : sampler_([this, pid](std::stop_token stop) {
        while (!stop.stop_requested()) {
          if (auto figures = ReadFigures(pid)) {
            long seen = peak_.load();
            // Only ever raises the peak: with 40 stored, a sample of 55 replaces it and one of 30
            // does not. When the exchange fails, seen is reloaded and compared again.
            while (figures->threads > seen && !peak_.compare_exchange_weak(seen, figures->threads)) {
            }
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
      }) {}

// Gives nullopt when the process is gone at the start or its fd folder cannot be read to the end,
// so callers do not mistake a dead engine for one with no files open.
std::optional<Figures> ReadFigures(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  if (!status) return std::nullopt;
  Figures figures;
  for (std::string line; std::getline(status, line);) {
    // stol skips the blanks before the number and stops at the unit: "VmRSS:   51200 kB" gives
    // 51200.
    if (line.starts_with("VmRSS:")) figures.rss_kb = std::stol(line.substr(6));
    if (line.starts_with("Threads:")) figures.threads = std::stol(line.substr(8));
  }
  // Fields 14 and 15 of stat, after the name in parentheses (which may hold blanks).
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The name may itself hold a ')', so the last one in the text ends it.
  if (const size_t close = text.rfind(')'); close != std::string::npos) {
    // Skips ") ", which makes the state, field 3, the first word read.
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    long ticks = 0;
    // Fields 14 and 15 are user and system time in clock ticks. At 100 ticks a second, 150 and 100
    // add up to 2.5 s.
    for (int n = 3; n <= 15 && fields >> field; ++n) {
      if (n >= 14) ticks += std::stol(field);
    }
    figures.cpu_seconds = static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  std::error_code error;
  // The error_code forms keep a process that ends in the middle of the count from throwing.
  for (auto it = std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid), error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    ++figures.fds;
  }
  if (error) return std::nullopt;
  return figures;
}

// There is no limit on the whole wait: it goes on while the engine works and gives up only after
// stall without a sign of work. Giving up still takes a last look at done, which may have come
// true since the last poll.
bool WaitWhileWorking(pid_t engine, const std::function<bool()>& done, const std::function<long()>& progress,
                      std::chrono::seconds stall) {
  using Clock = std::chrono::steady_clock;
  // Each round waits this long for done, and the same span serves to measure the engine's CPU use.
  // A stall is therefore noticed up to about one round late.
  constexpr auto kLook = std::chrono::seconds(2);
  long seen = progress();
  auto last_work = Clock::now();
  for (;;) {
    const auto figures_before = ReadFigures(engine);
    const auto before = Clock::now();
    if (World::WaitUntil(done, std::chrono::duration_cast<std::chrono::milliseconds>(kLook))) return true;
    const auto figures_after = ReadFigures(engine);
    // Without both readings there is no CPU use to compare.
    if (!figures_before || !figures_after) return done();  // the engine is gone
    const double wall = std::chrono::duration<double>(Clock::now() - before).count();
    // Half of one core counts as work: over a round of 2 s the engine needs at least 1 s of CPU
    // time, summed over its threads.
    const bool busy = figures_after->cpu_seconds - figures_before->cpu_seconds >= wall / 2;
    // Any change in progress counts, a falling number as well. Either sign alone restarts the
    // stall clock.
    if (const long now = progress(); now != seen || busy) {
      seen = now;
      last_work = Clock::now();
    } else if (Clock::now() - last_work >= stall) {
      return done();
    }
  }
}

// Returns 0 when no engine runs; check for it before passing the result to kill, where 0 means the
// caller's own process group.
pid_t EnginePid(const World& world) {
  for (pid_t pid : world.ProcessesWith(" up client ")) {
    std::ifstream file(fmt::format("/proc/{}/cmdline", pid));
    std::vector<std::string> words;
    // ProcessesWith sees NULs as blanks, so `sh -c "korvel up client"` matches there too. Split at
    // the NULs, its first word is sh and it is passed over.
    for (std::string word; std::getline(file, word, '\0');) words.push_back(word);
    // The engine itself, not a shell that starts it.
    if (words.size() >= 3 && words[0].ends_with("/korvel") && words[1] == "up" && words[2] == "client") return pid;
  }
  return 0;
}

// Unlike World::AnswerRegistration this neither replies nor counts the registration, so a test can
// send a connect message of its own. When several have arrived, the last one gives the key.
Result<std::string> RegisteredKey(World& world) {
  if (Status seen = world.control().Wait("messages", 1, std::chrono::seconds(30), "client/wg/register"); !seen) {
    return Fail(seen.error());
  }
  auto messages = world.control().Messages();
  if (!messages) return Fail(messages.error());
  std::string key;
  for (const nlohmann::json& message : *messages) {
    if (message.value("type", "") == "client/wg/register") key = message["data"].value("publicKey", "");
  }
  if (key.empty()) return Failf("the registration carries no public key");
  return key;
}

// Only a failed transfer is an error: curl runs without -f, so an HTTP error status comes back as
// a normal body. A body must not begin with '@', which curl takes for a file name.
Result<std::string> EngineApi(const std::string& method, const std::string& path, const std::string& body) {
  std::vector<std::string> args = {"curl", "-sS", "--max-time", "20", "-X", method, "--unix-socket", kEngineSocket};
  if (!body.empty()) args.insert(args.end(), {"-H", "Content-Type: application/json", "--data-binary", body});
  // The host name is only there to make a full URL; the socket decides who is reached.
  args.push_back("http://engine" + path);
  auto run = Run(args);
  if (!run.status) return Fail(Wrapf(run.status.error(), "{} {}: {}", method, path, run.err));
  return run.out;
}

Result<std::vector<std::string>> EngineLog() {
  auto body = EngineApi("GET", "/logs?limit=1000");
  if (!body) return Fail(body.error());
  json entries = json::parse(*body, nullptr, false);
  // Covers text that is not JSON as well, since a discarded value is no array. The error quotes at
  // most 200 characters of the body.
  if (!entries.is_array()) return Failf("GET /logs gave no list: {:.200}", *body);
  std::vector<std::string> messages;
  for (const json& entry : entries) messages.push_back(entry.value("message", ""));
  return messages;
}

// Reads the tables and names each route on the interface that holds a destination, whether or not
// the kernel would pick it; RoutedInto asks for the kernel's pick.
std::vector<std::string> CapturingRoutes(const World& world, const std::string& interface,
                                         const std::vector<std::string>& destinations) {
  std::vector<std::string> found;
  auto routes = world.Ip({"route", "show", "table", "all"});
  // A failure is returned as if it were a finding, so a test that expects an empty list does not
  // pass without having seen the routes.
  if (!routes) return {"ip route failed: " + routes.error().What()};
  for (const json& route : *routes) {
    if (route.value("dev", "") != interface) continue;
    const std::string dst = route.value("dst", "");
    auto range = ParseRange(dst);
    if (!range) continue;
    for (const std::string& destination : destinations) {
      auto address = ParseIPv4(destination);
      if (address && range->Holds(*address)) {
        found.push_back(fmt::format("{} dev {} table {} holds {}", dst, interface, route.value("table", "main"),
                                    destination));
        // One destination is enough to report a route, so each route appears at most once.
        break;
      }
    }
  }
  return found;
}

std::vector<std::string> RoutedInto(const World& world, const std::string& interface,
                                    const std::vector<std::string>& destinations) {
  std::vector<std::string> found;
  for (const std::string& destination : destinations) {
    // The kernel answers with the route it would use, longest prefix and policy rules included. A
    // destination it has no route for makes the call fail and is not listed.
    auto route = world.Ip({"route", "get", destination});
    if (route && !route->empty() && (*route)[0].value("dev", "") == interface) found.push_back(destination);
  }
  return found;
}

// ping succeeds when at least one reply comes back, so a lost packet or two of the three does not
// matter.
bool Ping(const std::string& address) {
  return static_cast<bool>(Run({"ping", "-q", "-c", "3", "-i", "0.2", "-W", "2", address}).status);
}

}  // namespace korvel::e2e::hostile
