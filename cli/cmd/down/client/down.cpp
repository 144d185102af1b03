#include "cli/cmd/down/client/down.h"

#include "cli/cmd/notimplemented/not_implemented.h"

namespace korvel::cli::cmd::down::client {

// Placeholder until the tunnel stop is built.
Status ClientDownMain(cmdline::Command&) { return notimplemented::NotImplementedYet(); }

}  // namespace korvel::cli::cmd::down::client
