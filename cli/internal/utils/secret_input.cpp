#include "cli/internal/utils/secret_input.h"

#include "lib/fsutil/regular_file.h"
#include "lib/fsutil/stream_read.h"
#include "lib/text/strings.h"
#include "lib/text/utf8.h"

namespace korvel::cli::utils {

namespace {

// Far more than any key or device secret.
constexpr size_t kMaxSecretBytes = 64 * 1024;

bool HoldsControl(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const text::DecodedRune r = text::DecodeRune(text.substr(at));
    if (r.rune < 0x20 || (r.rune >= 0x7f && r.rune <= 0x9f)) return true;
    at += r.size;
  }
  return false;
}

}  // namespace

// White space left at an end (a second line feed, an indent) or a control
// character makes a secret that never matches: the portal refuses it and the
// engine would retry for ever, the auth daemon trims the keys it is sent. Bytes
// that are not UTF-8 would be sent rewritten as U+FFFD. So such a secret is
// refused before anything is sent or served.
Status CheckSecret(std::string_view secret) {
  if (secret.empty()) return Failf("is empty");
  const std::string_view trimmed = text::TrimSpace(secret);
  if (trimmed.empty()) return Failf("holds only white space");
  if (trimmed.data() != secret.data()) return Failf("begins with white space");
  if (trimmed.size() != secret.size()) return Failf("ends with white space");
  if (HoldsControl(secret)) return Failf("holds a control character");
  if (!text::IsValidUtf8(secret)) return Failf("is not valid UTF-8");
  return {};
}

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
  if (auto checked = CheckSecret(secret); !checked) return Fail(checked.error());
  return secret;
}

}  // namespace korvel::cli::utils
