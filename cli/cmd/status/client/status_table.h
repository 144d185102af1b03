// The text form of the engine's status: the engine line and the peers table.
#pragma once

#include <ostream>
#include <string>

#include "cli/internal/tunnel/records.h"
#include "lib/timefmt/timefmt.h"

namespace korvel::cli::cmd::status::client {

// "Connected" when the engine is both connected and registered, else "Disconnected".
std::string FormatStatus(const tunnel::StatusResponse& status);
// "Local", else "Relay", else "Direct".
std::string FormatConnectionMode(const tunnel::PeerStatus& peer);
// How long ago last_seen was, counted from now in whole seconds of last_seen:
// "12s ago", "3m ago", "1.5h ago", or from 24 h on its date and time in the
// zone it was written in ("2026-12-15 06:00:00"). A time after now reads as
// the present ("0s ago").
std::string FormatLastSeen(const timefmt::DateTime& last_seen, timefmt::TimePoint now);

// The engine table, then the peers table (exit node first) or "No peers connected".
void PrintStatusTable(std::ostream& out, const tunnel::StatusResponse& status, timefmt::TimePoint now);

}  // namespace korvel::cli::cmd::status::client
