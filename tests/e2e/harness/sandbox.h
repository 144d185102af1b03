// The private host of one scenario, inside the namespaces that the scenario
// program's entry point made (namespaces.h): a tmpfs over /run and /tmp,
// a writable overlay over /etc whose changes vanish with it, loopback up,
// a resolv.conf that names only a loopback server, the engine's obfuscation
// key in its root-owned file. Unmounted again when destroyed, so scenarios
// that share one process each start clean.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "lib/errors/errors.h"

namespace korvel::e2e {

// The nameserver line of the scenario's resolv.conf, and the file itself.
inline constexpr const char* kLoopbackResolvConf = "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n";

// Whether unshare can make the namespaces here (probed once).
bool NamespaceToolsPresent();
// Called by RunInNamespaces inside the namespaces.
void MarkInsideNamespaces();
// Why the scenarios cannot run here; empty when they can.
std::string SkipReason();

class Sandbox {
 public:
  // key_hex: the obfuscation key written to /etc/korvel/obfuscation.key.
  static Result<std::unique_ptr<Sandbox>> Create(const std::string& key_hex);
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  // A folder of the scenario's own (on the tmpfs over /tmp).
  const std::string& scratch() const { return scratch_; }

 private:
  Sandbox() = default;
  std::string scratch_;
  std::vector<std::string> mounts_;  // unmounted in reverse
};

// Writes a file, creating its folders.
Status WriteFile(const std::string& path, const std::string& content, int mode = 0644);
// The whole file; empty when it cannot be read.
std::string ReadFile(const std::string& path);

}  // namespace korvel::e2e
