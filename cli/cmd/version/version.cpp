#include "cli/cmd/version/version.h"

#include "cli/cmd/notimplemented/not_implemented.h"

namespace korvel::cli::cmd::version {

// Placeholder until the version check is built.
Status VersionMain(cmdline::Command&) { return notimplemented::NotImplementedYet(); }

}  // namespace korvel::cli::cmd::version
