// Opening the system browser: an argument vector, never a shell, since the
// address carries the endpoint the user typed.
#include <cstdlib>

#include "cli/cmd/auth/login.h"
#include "lib/proc/proc.h"

extern char** environ;

namespace korvel::cli::cmd::auth {

Status OpenBrowser(const std::string& url) {
  const char* path_env = std::getenv("PATH");
  const std::string search_path = path_env != nullptr && *path_env != '\0' ? path_env : std::string(proc::kTrustedSearchPath);

  std::vector<std::string> candidates;
  if (const char* browser = std::getenv("BROWSER"); browser != nullptr && *browser != '\0') {
    candidates.emplace_back(browser);
  }
  candidates.emplace_back("xdg-open");
  candidates.emplace_back("sensible-browser");

  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  for (const std::string& program : candidates) {
    auto found = proc::LookPath(program, search_path);
    if (!found) continue;
    // Its own session: a Ctrl+C that ends the login leaves the browser open.
    auto child = proc::Spawn({.program = *found, .args = {url}, .search_path = search_path, .env = env,
                              .session = proc::Session::kNewSession});
    if (!child) return Fail(child.error());
    return {};
  }
  return Failf("no browser found (BROWSER, xdg-open, sensible-browser)");
}

}  // namespace korvel::cli::cmd::auth
