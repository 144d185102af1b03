#include "cli/cmd/status/client/status_table.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include <fmt/format.h>

#include "cli/internal/utils/table.h"
#include "lib/text/quote.h"

namespace korvel::cli::cmd::status::client {
namespace {

std::string ConnectedWord(bool connected) { return connected ? "Connected" : "Disconnected"; }

// printf rounds halves to even, as the counts are meant to read.
std::string Fixed(double value, int precision, const char* unit) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.*f%s ago", precision, value, unit);
  return buffer;
}

// On the clock of the zone the engine wrote the time in.
std::string DateAndTime(const timefmt::DateTime& t) {
  const timefmt::WallClock c = timefmt::WallClockOf(t);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", c.year, c.month, c.day, c.hours, c.minutes, c.seconds);
}

}  // namespace

std::string FormatStatus(const tunnel::StatusResponse& status) {
  return ConnectedWord(status.Connected && status.Registered);
}

std::string FormatConnectionMode(const tunnel::PeerStatus& peer) {
  if (peer.IsLocal) return "Local";
  if (peer.IsRelay) return "Relay";
  return "Direct";
}

std::string FormatLastSeen(const timefmt::DateTime& last_seen, timefmt::TimePoint now) {
  // In floating point: times centuries apart (the zero time of year 1, say)
  // overflow a nanosecond count.
  using Seconds = std::chrono::duration<double>;
  // A time ahead of ours (the engine's clock, or a record from a server)
  // reads as the present: no age is negative.
  const double elapsed =
      std::max(0.0, Seconds(now.time_since_epoch()).count() - Seconds(last_seen.seconds.time_since_epoch()).count());
  if (elapsed < 60) return Fixed(elapsed, 0, "s");
  if (elapsed < 3600) return Fixed(elapsed / 60, 0, "m");
  if (elapsed < 24 * 3600) return Fixed(elapsed / 3600, 1, "h");
  return DateAndTime(last_seen);
}

void PrintStatusTable(std::ostream& out, const tunnel::StatusResponse& status, timefmt::TimePoint now) {
  // Names and addresses are the engine's (and the portal's, through it).
  using text::EscapeControls;
  utils::PrintTable({"AGENT", "VERSION", "STATUS"},
                    {{EscapeControls(status.Agent), EscapeControls(status.Version), FormatStatus(status)}}, out);
  if (status.PeerStatuses.empty() && !status.ExitNode) {
    out << "\nNo peers connected\n" << std::flush;
    return;
  }
  std::vector<std::vector<std::string>> rows;
  if (const auto& exit = status.ExitNode) {
    rows.push_back({"Korvel Server", EscapeControls(exit->Endpoint), ConnectedWord(exit->Connected),
                    FormatLastSeen(exit->LastSeen, now), "Direct"});
  }
  for (const auto& [id, peer] : status.PeerStatuses) {
    rows.push_back({EscapeControls(peer.SiteName), EscapeControls(peer.Endpoint), ConnectedWord(peer.Connected),
                    FormatLastSeen(peer.LastSeen, now),
                    FormatConnectionMode(peer)});
  }
  out << "\n";
  utils::PrintTable({"SITE", "ENDPOINT", "STATUS", "LAST SEEN", "CONNECTION"}, rows, out);
}

}  // namespace korvel::cli::cmd::status::client
