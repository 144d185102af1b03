#include "cli/internal/utils/secret_input.h"

#include "lib/fsutil/regular_file.h"
#include "lib/fsutil/stream_read.h"

namespace korvel::cli::utils {

namespace {

// Far more than any key or device secret.
constexpr size_t kMaxSecretBytes = 64 * 1024;

}  // namespace

Result<std::string> ReadSecretInput(const task::Context& ctx, const std::string& source,
                                    const fsutil::FileIdentity& identity, int input_fd) {
  Result<std::string> read;
  if (source == "-") {
    read = fsutil::ReadToEnd(ctx, input_fd, kMaxSecretBytes);
  } else {
    auto file = fsutil::OpenToRead(source, identity, {.fifo = true});
    read = file ? fsutil::ReadToEnd(ctx, file->fd.get(), kMaxSecretBytes) : Fail(file.error());
  }
  if (!read) return Fail(read.error());
  if (read->size() > kMaxSecretBytes) return Failf("is larger than 64 KiB");
  std::string secret = std::move(*read);
  if (secret.ends_with('\n')) secret.pop_back();
  if (secret.ends_with('\r')) secret.pop_back();
  if (secret.empty()) return Failf("is empty");
  return secret;
}

}  // namespace korvel::cli::utils
