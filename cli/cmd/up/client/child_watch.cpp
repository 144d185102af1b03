#include "cli/cmd/up/client/child_watch.h"

#include <algorithm>

#include "lib/fsutil/stream_read.h"
#include "lib/text/strings.h"

namespace korvel::cli::cmd::up::client {

Status ChildWatch::Start() {
  if (!tasks_.Go([this](const task::Context& ctx) { Read(ctx); })) {
    return Failf("failed to start the task that watches the background child");
  }
  return {};
}

ChildWatch::~ChildWatch() { tasks_.Stop(); }

void ChildWatch::Read(const task::Context& ctx) {
  // A read that fails leaves nothing more to learn, as the pipe's end does.
  (void)fsutil::ReadPieces(ctx, pipe_.get(), [this](std::string_view piece) {
    std::lock_guard lock(mu_);
    said_.append(piece.substr(0, kMaxSaid - std::min(kMaxSaid, said_.size())));
    return true;
  });
  // The watch's own end stops the read too: that is no end of the child.
  if (!ctx.Done()) ended_.Cancel();
}

std::string ChildWatch::Said() const {
  std::lock_guard lock(mu_);
  return said_;
}

std::string EndingReason(std::string_view said) {
  constexpr std::string_view kErrorPrefix = "Error: ";
  std::string_view last;
  while (!said.empty()) {
    const size_t end = said.find('\n');
    std::string_view line = said.substr(0, end);
    said.remove_prefix(end == std::string_view::npos ? said.size() : end + 1);
    if (line.starts_with(kErrorPrefix)) return std::string(text::TrimSpace(line.substr(kErrorPrefix.size())));
    if (!text::TrimSpace(line).empty()) last = line;
  }
  return std::string(text::TrimSpace(last));
}

}  // namespace korvel::cli::cmd::up::client
