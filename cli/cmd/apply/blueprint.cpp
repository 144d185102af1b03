#include "cli/cmd/apply/blueprint.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "lib/fsutil/regular_file.h"
#include "lib/fsutil/stream_read.h"
#include "lib/text/strings.h"

namespace korvel::cli::cmd::apply {
namespace {

constexpr std::size_t kMaxNameBytes = 255;

// Go's filepath.Base.
std::string_view LastElement(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return path;
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool IsYamlExtension(std::string_view ext) {
  const std::string lower = text::ToLowerAscii(ext);
  return lower == ".yaml" || lower == ".yml";
}

// Reads a pipe (or standard input) to its end, at most kMaxBlueprintBytes. A
// pipe may stay open for ever, so the context's end stops the wait.
Result<std::string> ReadAll(const task::Context& ctx, int fd) {
  auto data = fsutil::ReadToEnd(ctx, fd, kMaxBlueprintBytes);
  if (data && data->size() > kMaxBlueprintBytes) {
    return Failf("input is larger than {}", fsutil::SizeText(kMaxBlueprintBytes));
  }
  return data;
}

Result<std::string> ReadStdin(const task::Context& ctx) {
  struct stat st {};
  if (fstat(STDIN_FILENO, &st) != 0) return Fail(Wrap(ErrnoError(errno), "failed to inspect stdin"));
  if (S_ISCHR(st.st_mode)) return Failf("the option --file - is intended to work with pipes");
  auto data = ReadAll(ctx, STDIN_FILENO);
  if (!data) return Fail(Wrap(data.error(), "failed to read blueprint from stdin"));
  if (data->empty()) return Failf("blueprint input is empty");
  return data;
}

// A regular file, or a pipe such as <(...): read as the invoking user, typed
// before it is opened, so that a device is never opened and a FIFO's open
// never waits.
Result<std::string> ReadFileAt(const task::Context& ctx, const std::string& path) {
  auto file = fsutil::OpenToRead(path, fsutil::InvokerIdentity(), {.fifo = true});
  if (!file) return Fail(Wrap(file.error(), "failed to read blueprint file"));
  auto data = S_ISFIFO(file->info.st_mode) ? ReadAll(ctx, file->fd.get())
                                           : fsutil::ReadOpenedFile(*file, path, kMaxBlueprintBytes);
  if (!data) return Fail(Wrap(data.error(), "failed to read blueprint file"));
  return data;
}

}  // namespace

Result<std::string> BlueprintName(std::string_view path, const std::string& name_option) {
  if (path == kStdinPath && text::TrimSpace(name_option).empty()) {
    return Failf("name is required when using --file -");
  }
  std::string name = name_option;
  if (name.empty()) {
    std::string_view base = LastElement(path);
    const std::size_t dot = base.rfind('.');
    if (dot != std::string_view::npos && IsYamlExtension(base.substr(dot))) base = base.substr(0, dot);
    name = base;
  }
  if (name.empty() || name.size() > kMaxNameBytes) return Failf("name must be between 1-255 characters");
  return name;
}

Result<std::string> ReadBlueprint(const task::Context& ctx, const std::string& path) {
  if (path == kStdinPath) return ReadStdin(ctx);
  return ReadFileAt(ctx, path);
}

Result<std::string> InterpolateBlueprint(std::string_view text, std::size_t max_bytes) {
  // The placeholder is "{{", one or more bytes that are not "}", "}}"; the
  // first one found from the left wins, and inserted text is not searched.
  std::string out;
  // Whether piece still fits; out never grows past max_bytes, so the sum
  // cannot overflow.
  const auto append = [&](std::string_view piece) {
    if (piece.size() > max_bytes - out.size()) return false;
    out.append(piece);
    return true;
  };
  const auto too_large = [&] {
    return Failf("blueprint is larger than {} with its placeholders filled in", fsutil::SizeText(max_bytes));
  };
  std::size_t pos = 0;
  while (true) {
    const std::size_t open = text.find("{{", pos);
    if (open == std::string_view::npos) break;
    const std::size_t inner_end = text.find('}', open + 2);
    if (inner_end == std::string_view::npos) break;
    if (inner_end == open + 2 || text.substr(inner_end, 2) != "}}") {
      // Not a placeholder here; one may still start at the next byte.
      if (!append(text.substr(pos, open + 1 - pos))) return too_large();
      pos = open + 1;
      continue;
    }
    if (!append(text.substr(pos, open - pos))) return too_large();
    const std::string_view inner = text::TrimSpace(text.substr(open + 2, inner_end - open - 2));
    std::string_view filled = text.substr(open, inner_end + 2 - open);
    if (inner.starts_with("env.")) {
      // A name holding "=" names no variable (getenv would match a prefix).
      const std::string name(inner.substr(4));
      const char* value = name.find('=') == std::string::npos ? std::getenv(name.c_str()) : nullptr;
      filled = value != nullptr ? std::string_view(value) : std::string_view();
    }
    if (!append(filled)) return too_large();
    pos = inner_end + 2;
  }
  if (!append(text.substr(pos))) return too_large();
  return out;
}

}  // namespace korvel::cli::cmd::apply
