#include "cli/cmd/status/client/status_table.h"

#include <cstdio>
#include <ctime>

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

std::string LocalDateTime(std::time_t t) {
  std::tm local{};
  localtime_r(&t, &local);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                     local.tm_hour, local.tm_min, local.tm_sec);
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

std::string FormatLastSeen(timefmt::TimePoint last_seen, timefmt::TimePoint now) {
  // The record's zero time is far beyond 24 h and written in UTC.
  if (timefmt::IsZero(last_seen)) return "0001-01-01 00:00:00";
  const auto whole = std::chrono::floor<std::chrono::seconds>(last_seen);
  // In floating point: times centuries apart overflow a nanosecond count.
  using Seconds = std::chrono::duration<double>;
  const double elapsed = Seconds(now.time_since_epoch()).count() - Seconds(whole.time_since_epoch()).count();
  if (elapsed < 60) return Fixed(elapsed, 0, "s");
  if (elapsed < 3600) return Fixed(elapsed / 60, 0, "m");
  if (elapsed < 24 * 3600) return Fixed(elapsed / 3600, 1, "h");
  return LocalDateTime(static_cast<std::time_t>(whole.time_since_epoch().count()));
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
