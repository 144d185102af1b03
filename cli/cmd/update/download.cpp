// The release download: held in memory, with a progress line that redraws
// itself in place.
#include <fmt/format.h>

#include <strings.h>

#include <charconv>
#include <cstdio>

#include "cli/cmd/update/update.h"
#include "cli/internal/httpclient/httpclient.h"

namespace korvel::cli::cmd::update {
namespace {

using Clock = std::chrono::steady_clock;

// Sizes are counted in units of 2^20 bytes, so a buffer of 1572864 bytes is shown as 1.50 MB.
constexpr double kMB = 1048576.0;

// Reason phrases of the status codes a release server is likely to send.
std::string_view StatusText(long status) {
  switch (status) {
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 410: return "Gone";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    // The caller leaves out an empty phrase, so an unlisted 418 reads "HTTP 418: 418".
    default: return "";
  }
}

// Gives the first Content-Length that parses whole, or 0 when there is none; the caller then falls
// back to the manifest's size.
int64_t ContentLength(const http::Headers& headers) {
  for (const auto& [name, value] : headers) {
    // With the length already known to be 14, strncasecmp compares the whole name and not a
    // prefix, in any letter case.
    if (name.size() != 14 || strncasecmp(name.c_str(), "content-length", 14) != 0) continue;
    int64_t n = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    // Trailing characters ("12abc") or a number too big for 64 bits make the value unusable, and
    // the search goes on.
    if (ec == std::errc() && end == value.data() + value.size()) return n;
  }
  return 0;
}

}  // namespace

// Both handlers work on the locals below by reference: on_headers sets status and total, and
// on_data reads them to decide what to keep and how to draw it. The locals must therefore outlive
// client.Do.
Result<std::string> DownloadWithProgress(const task::Context& ctx, const std::string& address,
                                         int64_t expected_size, const DownloadOptions& options) {
  // The flush matters because a progress line starts with \r and has no newline, so a
  // line-buffered stdout would hold it back.
  auto emit = options.progress ? options.progress : [](std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  };
  const httpclient::Client client =
      httpclient::New({httpclient::WithTimeout(std::chrono::seconds(300)), httpclient::WithExtra({"self-update"})});

  std::string buffer;
  long status = 0;
  int64_t total = 0;
  const Clock::time_point start = Clock::now();
  Clock::time_point last = start;

  http::Request request{.method = "GET", .url = address};
  request.on_headers = [&](long code, const http::Headers& headers) {
    status = code;
    if (code != 200) return;
    total = ContentLength(headers);
    if (total <= 0) total = expected_size;
    // The announced length is only a hint from the server, so the reservation is capped: a claim
    // of 10 GB reserves 256 MiB by default.
    if (total > 0) buffer.reserve(static_cast<size_t>(std::min(total, options.max_bytes)));
  };
  request.on_data = [&](std::string_view piece) -> Status {
    if (status != 200) return {};  // an error page, not kept
    // Counted before the append, so buffer never passes a limit: with 5 bytes expected, 3 held and
    // 3 arriving, 6 > 5 ends the transfer.
    const int64_t received = static_cast<int64_t>(buffer.size() + piece.size());
    // More than the manifest announced is not the release it describes.
    if (expected_size > 0 && received > expected_size) {
      return Failf("下载内容超过版本清单声明的大小 ({} 字节)，更新已终止", expected_size);
    }
    // This is the only bound when the manifest gives no size.
    if (received > options.max_bytes) {
      return Failf("更新包超过大小上限 ({} 字节)", options.max_bytes);
    }
    buffer.append(piece);
    const Clock::time_point now = Clock::now();
    // The clock starts at the request, so a download that finishes within one interval draws just
    // the closing line.
    if (piece.empty() || now - last <= options.progress_interval) return {};
    last = now;
    const double done = static_cast<double>(buffer.size()) / kMB;
    if (total > 0) {
      const double percent = static_cast<double>(buffer.size()) * 100.0 / static_cast<double>(total);
      emit(fmt::format("\r⬇️ 正在下载: {:.1f}% ({:.2f} MB / {:.2f} MB)", percent, done,
                       static_cast<double>(total) / kMB));
    } else {
      emit(fmt::format("\r⬇️ 正在下载: {:.2f} MB", done));
    }
    return {};
  };

  auto response = client.Do(ctx, request);
  // A failure returned by on_data also arrives here, as the response's error.
  if (!response) return Fail(response.error());
  if (response->status != 200) {
    // The status line as Go's Response.Status gives it: "404 Not Found".
    std::string line = std::to_string(response->status);
    if (auto reason = StatusText(response->status); !reason.empty()) line += fmt::format(" {}", reason);
    return Failf("HTTP {}: {}", response->status, line);
  }
  // The trailing spaces cover what a longer earlier line left behind, since \r does not erase. A
  // body shorter than expected_size is not refused here; that is left to Install's checksum
  // comparison.
  emit(fmt::format("\r⬇️ 正在下载: 100.0% ({:.2f} MB) 完成！             \n", static_cast<double>(buffer.size()) / kMB));
  return buffer;
}

}  // namespace korvel::cli::cmd::update
