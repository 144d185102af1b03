#include "lib/http/http.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>

#include "lib/dynload/libraries.h"
#include "lib/http/redirect.h"

namespace korvel::http {
namespace {

// libcurl is opened on the first request (lib/dynload), so commands that make
// none never load it and its thirty-odd libraries.
Status GlobalInit() {
  static const Status status = []() -> Status {
    if (auto loaded = dynload::LoadCurl(); !loaded) return loaded;
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return Failf("failed to initialise libcurl");
    return {};
  }();
  return status;
}

struct EasyDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

struct Transfer {
  CURL* curl;
  const Request* request;
  const task::Context* ctx;
  Response response;
  bool headers_reported = false;
  // Set when headers_only ended the transfer after the final headers.
  bool stopped_after_headers = false;
  // The Location of a redirect to follow: the transfer ended at its headers.
  std::optional<std::string> redirect_to;
  std::optional<Error> abort_error;
  // Why check_address kept the request off an address.
  std::optional<Error> refused;

  void ReportHeaders() {
    if (headers_reported) return;
    headers_reported = true;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
    if (request->on_headers) request->on_headers(response.status, response.headers);
  }
};

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200) return size * count;  // an interim 1xx: the real answer follows
    if (t->request->follow_redirects && IsRedirect(status)) {
      if (auto location = t->response.Header("Location")) {
        // The redirect's body is never read: curl ends the transfer here.
        t->response.status = status;
        t->redirect_to = std::move(location);
        return 0;
      }
    }
    if (t->request->headers_only) {
      t->ReportHeaders();
      t->stopped_after_headers = true;
      return 0;  // curl ends the transfer: the body is never read
    }
  } else if (line.starts_with("HTTP/")) {
    t->response.headers.clear();  // a new response (after a 100-continue)
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    t->response.headers.emplace_back(std::string(Trim(line.substr(0, colon))),
                                     std::string(Trim(line.substr(colon + 1))));
  }
  return size * count;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->ReportHeaders();
  size_t n = size * count;
  std::string_view piece(data, n);
  if (t->request->on_data) {
    if (auto st = t->request->on_data(piece); !st) {
      t->abort_error = st.error();
      return CURL_WRITEFUNC_ERROR;
    }
    return n;
  }
  if (t->response.body.size() + n > t->request->max_body) {
    t->abort_error = Errorf("response body exceeds {} bytes", t->request->max_body);
    return CURL_WRITEFUNC_ERROR;
  }
  t->response.body.append(piece);
  return n;
}

// The socket of one connection, opened only where the request's check allows.
curl_socket_t OnOpenSocket(void* user, curlsocktype, curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(user);
  char text[INET6_ADDRSTRLEN] = {0};
  const void* bytes = nullptr;
  if (address->family == AF_INET) {
    bytes = &reinterpret_cast<const sockaddr_in*>(&address->addr)->sin_addr;
  } else if (address->family == AF_INET6) {
    bytes = &reinterpret_cast<const sockaddr_in6*>(&address->addr)->sin6_addr;
  }
  if (bytes == nullptr || ::inet_ntop(address->family, bytes, text, sizeof(text)) == nullptr) {
    t->refused = Errorf("not connecting to an address of family {}", address->family);
    return CURL_SOCKET_BAD;
  }
  if (Status allowed = t->request->check_address(text); !allowed) {
    t->refused = allowed.error();
    return CURL_SOCKET_BAD;
  }
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->ctx->Done() ? 1 : 0;
}

}  // namespace

std::optional<std::string> Response::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (EqualFold(key, name)) return value;
  }
  return std::nullopt;
}

std::string MethodWord(std::string_view method) {
  std::string word(method);
  for (size_t i = 1; i < word.size(); ++i) {
    if (word[i] >= 'A' && word[i] <= 'Z') word[i] = static_cast<char>(word[i] - 'A' + 'a');
  }
  return word;
}

namespace {

// One request and its answer; a redirect to follow comes back with its
// Location, unread.
struct Answer {
  Response response;
  std::optional<std::string> redirect_to;
};

// The whole exchange ends within timeout (0: no limit).
Result<Answer> Perform(const task::Context& ctx, const Request& request, std::chrono::milliseconds timeout) {
  auto describe = [&](Error cause) {
    return Wrapf(std::move(cause), "{} \"{}\"", MethodWord(request.method), request.url);
  };
  if (auto init = GlobalInit(); !init) return Fail(describe(init.error()));
  if (auto err = ctx.Err()) return Fail(describe(*err));

  std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
  if (!curl) return Fail(describe(Error("failed to create request")));
  CURL* h = curl.get();
  Transfer transfer{h, &request, &ctx, {}, false, false, std::nullopt, std::nullopt, std::nullopt};
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // An ended request must not wait for a name lookup that hangs (a silent
  // resolver): curl leaves its resolver thread to finish on its own.
  curl_easy_setopt(h, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are followed in Do, one request each, by our own rules: curl
  // would go from https down to http and repeat a POST after a 302.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, request.verify_tls ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, request.verify_tls ? 2L : 0L);
  if (!request.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, request.ca_file.c_str());
  if (!request.unix_socket.empty()) curl_easy_setopt(h, CURLOPT_UNIX_SOCKET_PATH, request.unix_socket.c_str());
  if (!request.user_agent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, request.user_agent.c_str());
  // No Accept-Encoding unless a caller asks: bodies are read as sent.
  if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (request.method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (!request.body.empty() || (request.method != "GET" && request.method != "HEAD")) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }

  // curl adds "Expect: 100-continue" to larger bodies; servers need not speak it.
  curl_slist* list = curl_slist_append(nullptr, "Expect:");
  for (const auto& [name, value] : request.headers) {
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    curl_slist* next = list != nullptr ? curl_slist_append(list, line.c_str()) : nullptr;
    if (next == nullptr) {
      curl_slist_free_all(list);
      return Fail(describe(Error("failed to build headers")));
    }
    list = next;
  }
  std::unique_ptr<curl_slist, SlistDeleter> headers(list);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

  // A proxy's own CONNECT reply is not the server's response.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  if (request.check_address && request.unix_socket.empty()) {
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, OnOpenSocket);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &transfer);
  }

  CURLcode rc = curl_easy_perform(h);
  if (transfer.redirect_to) return Answer{std::move(transfer.response), std::move(transfer.redirect_to)};
  if (transfer.stopped_after_headers) return Answer{std::move(transfer.response), std::nullopt};
  if (rc != CURLE_OK) {
    if (auto err = ctx.Err()) return Fail(describe(*err));
    if (transfer.abort_error) return Fail(describe(*transfer.abort_error));
    if (transfer.refused && rc == CURLE_COULDNT_CONNECT) return Fail(describe(*transfer.refused));
    // For a unix socket curl names the URL's host and port 80, which were
    // never dialled.
    long os_errno = 0;
    if (!request.unix_socket.empty() && rc == CURLE_COULDNT_CONNECT &&
        curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_errno) == CURLE_OK && os_errno != 0) {
      return Fail(describe(Wrapf(ErrnoError(static_cast<int>(os_errno)), "connect to unix socket {}",
                                 request.unix_socket)));
    }
    std::string text = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(rc);
    ErrorCode code = rc == CURLE_OPERATION_TIMEDOUT ? ErrorCode::kDeadlineExceeded : ErrorCode::kUnknown;
    return Fail(describe(Error(text, code)));
  }
  transfer.ReportHeaders();
  return Answer{std::move(transfer.response), std::nullopt};
}

}  // namespace

Result<Response> Do(const task::Context& ctx, const Request& request) {
  using Clock = std::chrono::steady_clock;
  // The time-out covers the whole chain of redirects, as it covers one body.
  const Clock::time_point deadline = Clock::now() + request.timeout;
  std::optional<Request> redirected;
  for (int redirects = 0;; ++redirects) {
    const Request& hop = redirected ? *redirected : request;
    std::chrono::milliseconds left = request.timeout;
    if (request.timeout.count() > 0) {
      left = std::max(std::chrono::milliseconds(1),
                      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    }
    auto answer = Perform(ctx, hop, left);
    if (!answer) return Fail(answer.error());
    if (!answer->redirect_to) return std::move(answer->response);
    auto describe = [&](Error cause) {
      return Wrapf(std::move(cause), "{} \"{}\"", MethodWord(hop.method), hop.url);
    };
    if (redirects == kMaxRedirects) return Fail(describe(Errorf("stopped after {} redirects", kMaxRedirects)));
    auto next = FollowRedirect(hop, answer->response.status, *answer->redirect_to);
    if (!next) return Fail(describe(next.error()));
    redirected = std::move(*next);
  }
}

}  // namespace korvel::http
