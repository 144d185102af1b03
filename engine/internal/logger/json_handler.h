// The JSON-mode handler: one {"time","level","msg",...attributes} object per line.
// JSON lines are not kept in the log ring.
#pragma once

#include <mutex>

#include "engine/internal/logger/handler.h"

namespace korvel::engine::internal::logger {

class JSONHandler : public Handler {
 public:
  JSONHandler(Writer writer, LevelVar level);

  bool Enabled(int64_t record_level) const override;
  Status Handle(const Record& record) override;

 private:
  std::mutex mu_;  // one line per write; leaf lock
  Writer writer_;
  LevelVar level_;
};

}  // namespace korvel::engine::internal::logger
