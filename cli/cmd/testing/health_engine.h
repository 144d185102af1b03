// Test support: a stand-in engine process that answers every request on its
// unix socket with 200 {"status":"ok"}, as the engine's GET /health does,
// until it is killed. The DNS commands know an engine only by its process
// id and that answer.
#pragma once

#include <sys/types.h>

#include <string>

#include "lib/errors/errors.h"

namespace korvel::cli::cmd::testing {

class HealthEngine {
 public:
  // Listens on socket_path (replacing a file there) in a forked child.
  static Result<HealthEngine> Start(const std::string& socket_path);
  HealthEngine(HealthEngine&& other) noexcept;
  HealthEngine& operator=(HealthEngine&&) = delete;
  HealthEngine(const HealthEngine&) = delete;
  ~HealthEngine();  // kills and reaps the child

  pid_t pid() const { return pid_; }
  // SIGKILL, as a crash: the socket file stays behind, nobody answers on it.
  void Kill();

 private:
  explicit HealthEngine(pid_t pid) : pid_(pid) {}
  pid_t pid_ = -1;
};

}  // namespace korvel::cli::cmd::testing
