// Where a site's peer is now, kept beside the server's record of the site,
// which stays as the server sent it: the LAN endpoint or relay in use, the
// source the device followed on the direct path away from home (a roam),
// the server's endpoint as the device was given it (home), and the other
// addresses the engine resolved or wrote for the site, which are its own:
// those of its relay and LAN endpoints move nothing, those of its endpoint
// move the device as home does.
//
// The one owner of those: its methods are the transitions, and the device's
// endpoint (ConfigurePeer), the roaming hook's paths (PathsOf), the path
// checks' target and the status (DirectTarget) are read from it. Never
// serialised.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace korvel::engine::peers {

enum class PathInUse { kDirect, kRelay, kLocal };

class PathState {
 public:
  using Clock = std::chrono::steady_clock;
  // How long the addresses of an endpoint or relay the server replaced
  // still move nothing: datagrams of the old path still in flight.
  static constexpr std::chrono::seconds kRetiredFor{30};
  // At most this many other answers are kept per site.
  static constexpr size_t kMaxAnswers = 16;

  const std::string& local() const { return local_; }
  const std::string& relayed() const { return relayed_; }
  const std::string& roamed() const { return roamed_; }
  const std::string& home() const { return home_; }
  // Another address of the site on one of its paths (a name's answer, an
  // earlier home, a relay or LAN endpoint the device took).
  struct Answer {
    PathInUse path = PathInUse::kDirect;
    std::string address;
    bool operator==(const Answer&) const = default;
  };
  const std::vector<Answer>& answers() const { return answers_; }
  struct Retired {
    std::string address;
    Clock::time_point until;
    bool operator==(const Retired&) const = default;
  };
  const std::vector<Retired>& retired() const { return retired_; }

  // The device took `address` on `path`: on the direct path it is home.
  void Wrote(PathInUse path, const std::string& address);
  // An answer of the name of the site's endpoint (kDirect), relay or LAN
  // endpoint.
  void Answered(PathInUse path, const std::string& address);

  // The switches: each leaves a roam, and all but the relay the relay in use.
  void ToLocal(const std::string& lan_endpoint);
  // The LAN endpoint is given up before the device leaves it.
  void LeaveLocal() { local_.clear(); }
  void ToRelay(const std::string& relay);
  void ToDirect(const std::string& endpoint);

  // The device followed the site to `to` on the direct path, or back home.
  void Roamed(const std::string& to) { roamed_ = to; }
  void CameHome() { roamed_.clear(); }

  // What the server changed of the site's record.
  struct ServerChange {
    bool endpoint = false;  // its endpoint or key
    bool relay = false;
    bool lan = false;  // its LAN endpoints
  };
  // What belonged to the paths the server replaced is retired: a roam goes
  // with its endpoint, the relay in use with its relay.
  void ServerChanged(ServerChange change, Clock::time_point now = Clock::now());

  bool operator==(const PathState&) const = default;

 private:
  void Retire(const std::string& address, Clock::time_point now);

  std::string local_;
  std::string relayed_;
  std::string roamed_;
  std::string home_;
  std::vector<Answer> answers_;
  std::vector<Retired> retired_;
};

}  // namespace korvel::engine::peers
