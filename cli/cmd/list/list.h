// `list`: the private resources and applications the active account may reach.
#pragma once

#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "cli/internal/api/records.h"
#include "lib/cmdline/command.h"

namespace korvel::cli::cmd::list {

// The settings behind the flags of the resources listing.
struct ListOpts {
  std::vector<std::string> labels;  // --label patterns
  bool details = false;             // --details and --with-labels
};

// "list" (alias "ls") with the children "resources" and "apps"; `list` runs
// the resources listing and carries the very same flags.
std::unique_ptr<cmdline::Command> ListCmd();

// The listings: one portal call each (GET "/app/my-apps"); nobody logged in is
// "not logged in" before any request.
Status ResourcesMain(cmdline::Command& cmd, const ListOpts& opts);
Status AppsMain(cmdline::Command& cmd);

// One line per resource that has an alias or an alias address and, with
// labels, whose name, mode or shown name contains one of them (trimmed, any
// case); with details the line adds "\tname=..., vip=..., target=...:..., mode=...".
void PrintPrivateAliases(std::ostream& out, const std::vector<api::PrivateResourceItem>& resources, bool details,
                         const std::vector<std::string>& labels);
// "[MODE]\t<name padded to 16 characters>\t<url>" per application.
void PrintApps(std::ostream& out, const std::vector<api::AppItem>& apps);

}  // namespace korvel::cli::cmd::list
