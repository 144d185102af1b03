#include "cli/internal/utils/secret_input.h"

#include <fcntl.h>

#include <cerrno>

#include "lib/fsutil/unique_fd.h"

namespace korvel::cli::utils {

namespace {

// Far more than any key or device secret.
constexpr size_t kMaxSecretBytes = 64 * 1024;

Result<std::string> ReadAll(int fd) {
  std::string data;
  char buffer[4096];
  while (data.size() <= kMaxSecretBytes) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(ErrnoError(errno));
    if (n == 0) return data;
    data.append(buffer, static_cast<size_t>(n));
  }
  return Failf("is larger than 64 KiB");
}

}  // namespace

Result<std::string> ReadSecretInput(const std::string& source, int input_fd) {
  Result<std::string> read;
  if (source == "-") {
    read = ReadAll(input_fd);
  } else {
    fsutil::UniqueFd fd(::open(source.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC));
    read = fd ? ReadAll(fd.get()) : Fail(ErrnoError(errno));
  }
  if (!read) return Fail(read.error());
  std::string secret = std::move(*read);
  if (secret.ends_with('\n')) secret.pop_back();
  if (secret.ends_with('\r')) secret.pop_back();
  if (secret.empty()) return Failf("is empty");
  return secret;
}

}  // namespace korvel::cli::utils
