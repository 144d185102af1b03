/*
 * Moves a site's addresses between the current ones (home_, relayed_, local_), answers_ and
 * retired_. Wrote and Answered add to answers_ and lift an address out of retired_ when it is in
 * use again; ServerChanged sends replaced ones the other way through Retire. Nothing here locks,
 * so callers must serialise access.
 */
#include "engine/peers/path_state.h"

#include <algorithm>
#include <utility>

namespace korvel::engine::peers {

void PathState::Wrote(PathInUse path, const std::string& address) {
  if (address.empty()) return;
  if (path != PathInUse::kDirect) {
    Answered(path, address);
    return;
  }
  if (address == home_) return;
  // The exchange comes before Answered, which ignores the current home and would otherwise drop
  // the earlier one.
  const std::string earlier = std::exchange(home_, address);
  std::erase_if(answers_, [&](const Answer& answer) { return answer.address == address; });
  std::erase_if(retired_, [&](const Retired& retired) { return retired.address == address; });
  // An earlier answer of the same endpoint is still the site's own.
  Answered(PathInUse::kDirect, earlier);
}

void PathState::Answered(PathInUse path, const std::string& address) {
  if (address.empty() || address == home_) return;
  std::erase_if(retired_, [&](const Retired& retired) { return retired.address == address; });
  auto same = std::find_if(answers_.begin(), answers_.end(), [&](const Answer& answer) { return answer.address == address; });
  if (same != answers_.end()) {
    // A known address takes the new path but keeps its place, so it is not spared from eviction: a
    // 17th address pushes out the one added first.
    same->path = path;
    return;
  }
  answers_.push_back({path, address});
  if (answers_.size() > kMaxAnswers) answers_.erase(answers_.begin());
}

void PathState::ToLocal(const std::string& lan_endpoint) {
  roamed_.clear();
  relayed_.clear();
  local_ = lan_endpoint;
}

void PathState::ToRelay(const std::string& relay) {
  roamed_.clear();
  relayed_ = relay;
}

void PathState::ToDirect(const std::string& endpoint) {
  roamed_.clear();
  relayed_.clear();
  Wrote(PathInUse::kDirect, endpoint);
}

void PathState::ServerChanged(ServerChange change, Clock::time_point now) {
  std::erase_if(retired_, [&](const Retired& retired) { return retired.until <= now; });
  if (change.endpoint) {
    roamed_.clear();
    Retire(home_, now);
    home_.clear();
  }
  if (change.relay) {
    Retire(relayed_, now);
    relayed_.clear();
  }
  const auto replaced = [&](const Answer& answer) {
    return (answer.path == PathInUse::kDirect && change.endpoint) || (answer.path == PathInUse::kRelay && change.relay) ||
           (answer.path == PathInUse::kLocal && change.lan);
  };
  // Retire before erasing, or the addresses would be lost.
  for (const Answer& answer : answers_) {
    if (replaced(answer)) Retire(answer.address, now);
  }
  std::erase_if(answers_, replaced);
}

void PathState::Retire(const std::string& address, Clock::time_point now) {
  if (address.empty()) return;
  // Retiring again restarts the time: an address retired at 0 s and again at 10 s stays until 40
  // s.
  std::erase_if(retired_, [&](const Retired& retired) { return retired.address == address; });
  retired_.push_back({address, now + kRetiredFor});
  if (retired_.size() > kMaxAnswers) retired_.erase(retired_.begin());
}

}  // namespace korvel::engine::peers
