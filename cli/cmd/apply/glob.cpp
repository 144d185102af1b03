// Go's filepath.Match and Glob on Linux, so that a pattern selects the same
// files as it does for users of the portal's other tools.
#include "cli/cmd/apply/glob.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <optional>

#include "lib/fsutil/unique_fd.h"
#include "lib/text/utf8.h"

namespace korvel::cli::cmd::apply {
namespace {

Error BadPattern() { return MakeError("syntax error in pattern"); }

struct Chunk {
  bool star = false;      // the chunk follows one or more "*"
  std::string_view text;  // up to the next "*" outside a class
  std::string_view rest;
};

Chunk ScanChunk(std::string_view pattern) {
  Chunk chunk;
  while (!pattern.empty() && pattern.front() == '*') {
    pattern.remove_prefix(1);
    chunk.star = true;
  }
  bool in_range = false;
  std::size_t i = 0;
  for (; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '\\') {
      // A trailing backslash is reported by MatchChunk.
      if (i + 1 < pattern.size()) ++i;
    } else if (c == '[') {
      in_range = true;
    } else if (c == ']') {
      in_range = false;
    } else if (c == '*' && !in_range) {
      break;
    }
  }
  chunk.text = pattern.substr(0, i);
  chunk.rest = pattern.substr(i);
  return chunk;
}

// One end of a class range, with its escape.
Result<char32_t> ClassChar(std::string_view& chunk) {
  if (chunk.empty() || chunk.front() == '-' || chunk.front() == ']') return Fail(BadPattern());
  if (chunk.front() == '\\') {
    chunk.remove_prefix(1);
    if (chunk.empty()) return Fail(BadPattern());
  }
  const text::DecodedRune r = text::DecodeRune(chunk);
  chunk.remove_prefix(r.size);
  if ((r.rune == text::kRuneError && r.size == 1) || chunk.empty()) return Fail(BadPattern());
  return r.rune;
}

// Matches chunk at the start of s: what is left of s, nullopt when it does
// not match. The whole chunk is checked for syntax even after a mismatch.
Result<std::optional<std::string_view>> MatchChunk(std::string_view chunk, std::string_view s) {
  bool failed = false;
  while (!chunk.empty()) {
    if (!failed && s.empty()) failed = true;
    switch (chunk.front()) {
      case '[': {
        char32_t r = 0;
        if (!failed) {
          const text::DecodedRune decoded = text::DecodeRune(s);
          r = decoded.rune;
          s.remove_prefix(decoded.size);
        }
        chunk.remove_prefix(1);
        bool negated = false;
        if (!chunk.empty() && chunk.front() == '^') {
          negated = true;
          chunk.remove_prefix(1);
        }
        bool match = false;
        int ranges = 0;
        while (true) {
          if (!chunk.empty() && chunk.front() == ']' && ranges > 0) {
            chunk.remove_prefix(1);
            break;
          }
          auto lo = ClassChar(chunk);
          if (!lo) return Fail(lo.error());
          char32_t hi = *lo;
          if (chunk.front() == '-') {
            chunk.remove_prefix(1);
            auto end = ClassChar(chunk);
            if (!end) return Fail(end.error());
            hi = *end;
          }
          if (*lo <= r && r <= hi) match = true;
          ++ranges;
        }
        if (match == negated) failed = true;
        break;
      }
      case '?':
        if (!failed) {
          if (s.front() == '/') failed = true;
          s.remove_prefix(text::DecodeRune(s).size);
        }
        chunk.remove_prefix(1);
        break;
      case '\\':
        chunk.remove_prefix(1);
        if (chunk.empty()) return Fail(BadPattern());
        [[fallthrough]];
      default:
        if (!failed) {
          if (chunk.front() != s.front()) failed = true;
          s.remove_prefix(1);
        }
        chunk.remove_prefix(1);
        break;
    }
  }
  if (failed) return std::optional<std::string_view>();
  return std::optional<std::string_view>(s);
}

bool HasMeta(std::string_view path) { return path.find_first_of("*?[\\") != std::string_view::npos; }

// Go's filepath.Clean: one slash between elements, no "." elements, ".."
// folded into the element before it where there is one.
std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (part.empty() || part == ".") {
    } else if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

// The matches of one pattern segment among the entries of dir, in byte order.
Status GlobIn(const std::string& dir, std::string_view pattern, std::vector<std::string>& matches) {
  struct stat st {};
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  fsutil::UniqueFd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return {};
  DIR* stream = fdopendir(fd.get());
  if (stream == nullptr) return {};
  fd.Release();  // closedir closes it
  std::vector<std::string> names;
  while (const dirent* entry = readdir(stream)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  closedir(stream);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    auto matched = MatchPattern(pattern, name);
    if (!matched) return Fail(matched.error());
    if (*matched) matches.push_back(Clean(dir + "/" + name));
  }
  return {};
}

}  // namespace

Result<bool> MatchPattern(std::string_view pattern, std::string_view name) {
  while (!pattern.empty()) {
    const Chunk chunk = ScanChunk(pattern);
    pattern = chunk.rest;
    if (chunk.star && chunk.text.empty()) return name.find('/') == std::string_view::npos;
    auto here = MatchChunk(chunk.text, name);
    // The last chunk must use up the name; otherwise the star may still help.
    if (here && *here && ((*here)->empty() || !pattern.empty())) {
      name = **here;
      continue;
    }
    if (!here) return Fail(here.error());
    bool advanced = false;
    if (chunk.star) {
      // Let the star take one more byte each time, never a "/".
      for (std::size_t i = 0; i < name.size() && name[i] != '/'; ++i) {
        auto later = MatchChunk(chunk.text, name.substr(i + 1));
        if (!later) return Fail(later.error());
        if (!*later) continue;
        if (pattern.empty() && !(*later)->empty()) continue;
        name = **later;
        advanced = true;
        break;
      }
    }
    if (advanced) continue;
    // No match: the rest of the pattern must still be well formed.
    while (!pattern.empty()) {
      const Chunk next = ScanChunk(pattern);
      pattern = next.rest;
      if (auto checked = MatchChunk(next.text, ""); !checked) return Fail(checked.error());
    }
    return false;
  }
  return name.empty();
}

Result<std::vector<std::string>> Glob(const std::string& pattern) {
  if (auto checked = MatchPattern(pattern, ""); !checked) return Fail(checked.error());
  if (!HasMeta(pattern)) {
    struct stat st {};
    if (lstat(pattern.c_str(), &st) != 0) return std::vector<std::string>{};
    return std::vector<std::string>{pattern};
  }
  const std::size_t slash = pattern.rfind('/');
  std::string dir = slash == std::string::npos ? "" : pattern.substr(0, slash + 1);
  const std::string file = slash == std::string::npos ? pattern : pattern.substr(slash + 1);
  // The folder part without its final "/", "." for none, "/" for the root.
  if (dir.empty()) {
    dir = ".";
  } else if (dir != "/") {
    dir.pop_back();
  }
  std::vector<std::string> matches;
  if (!HasMeta(dir)) {
    if (auto st = GlobIn(dir, file, matches); !st) return Fail(st.error());
    return matches;
  }
  if (dir == pattern) return Fail(BadPattern());
  auto dirs = Glob(dir);
  if (!dirs) return Fail(dirs.error());
  for (const std::string& d : *dirs) {
    if (auto st = GlobIn(d, file, matches); !st) return Fail(st.error());
  }
  return matches;
}

}  // namespace korvel::cli::cmd::apply
