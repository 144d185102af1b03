// The code-for-token exchange at the end of the browser login.
#include <fmt/format.h>

#include <optional>

#include "cli/cmd/auth/login.h"
#include "cli/internal/fingerprint/fingerprint.h"
#include "cli/internal/httpclient/httpclient.h"
#include "lib/json/json.h"
#include "lib/jsondecode/jsondecode.h"
#include "lib/text/quote.h"

namespace korvel::cli::cmd::auth {
namespace {

using json::OrderedJson;
using jsondecode::Location;

// Trades a login's authorization code and verifier for a session token with one POST to the
// portal. The reply is decoded in stages: first the envelope, then its data once the code is 0,
// and last the user id, so that each failure gets its own error. The decoders write into plain
// structs through references, and ExchangeCode turns those into an ExchangedSession, filling in
// fallback names where the portal gave none.
struct UserInfo {
  // Read apart from the rest: a wrong one is named as the fault.
  std::optional<OrderedJson> Id;
  std::string Username;
  std::string Fullname;
  std::string Email;
};

// Token starts empty and ExchangeCode refuses an empty one, so a reply that never sets it cannot
// pass for a login.
struct ExchangeData {
  std::string Token;
  int64_t ExpiresIn = 0;
  UserInfo User;
  std::string VirtualIp;
};

// The envelope; its data is read only once the code says success.
struct ExchangeTokenAPIResponse {
  int64_t Code = 0;
  std::string Message;
  std::optional<OrderedJson> Data;
};

// The id is kept as raw JSON, so a wrong type does not fail here but in ExchangeCode, where the
// error can speak of the user id.
Status DecodeUser(const OrderedJson& v, const Location& at, UserInfo& out) {
  return jsondecode::Object(
      v, at,
      {
          {"id", [&](auto& x, auto& loc) { return jsondecode::Raw(x, loc, out.Id); }},
          {"username", [&](auto& x, auto& loc) { return jsondecode::String(x, loc, out.Username); }},
          {"fullname", [&](auto& x, auto& loc) { return jsondecode::String(x, loc, out.Fullname); }},
          {"email", [&](auto& x, auto& loc) { return jsondecode::String(x, loc, out.Email); }},
      });
}

Status DecodeData(const OrderedJson& v, const Location& at, ExchangeData& out) {
  return jsondecode::Object(
      v, at,
      {
          {"token", [&](auto& x, auto& loc) { return jsondecode::String(x, loc, out.Token); }},
          {"expiresIn", [&](auto& x, auto& loc) { return jsondecode::Int64(x, loc, out.ExpiresIn); }},
          {"userInfo", [&](auto& x, auto& loc) { return DecodeUser(x, loc, out.User); }},
          {"virtualIp", [&](auto& x, auto& loc) { return jsondecode::String(x, loc, out.VirtualIp); }},
      });
}

// Keeping data raw means that its shape cannot spoil the decoding of a refusal, whose message is
// still wanted for the error.
Status DecodeReply(const OrderedJson& v, ExchangeTokenAPIResponse& out) {
  return jsondecode::Object(
      v, Location{},
      {
          {"code", [&](auto& x, auto& loc) { return jsondecode::Int64(x, loc, out.Code); }},
          {"message", [&](auto& x, auto& loc) { return jsondecode::String(x, loc, out.Message); }},
          {"data", [&](auto& x, auto& loc) { return jsondecode::Raw(x, loc, out.Data); }},
      });
}

}  // namespace

Result<ExchangedSession> ExchangeCode(const task::Context& ctx, const std::string& endpoint,
                                      const WebAuthResult& result) {
  OrderedJson body = OrderedJson::object();
  body["osName"] = "linux";
  body["osArch"] = "amd64";
  body["code"] = result.Code;
  // The verifier goes along with the code so that the portal can tie the code to the login that
  // asked for it.
  body["codeVerifier"] = result.Verifier;
  body["deviceFingerprint"] = fingerprint::PlatformFingerprint();
  body["deviceName"] = GetDeviceName();

  std::string base = endpoint;
  if (!base.empty() && base.back() == '/') base.pop_back();
  http::Request request{
      .method = "POST",
      .url = fmt::format("{}/api/auth/client/exchange-token", base),
      .headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}},
      .body = json::Dump(body),
  };
  // Refuses control characters before anything is sent; a line feed in the URL could otherwise
  // break up the request line.
  for (char c : request.url) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return Fail(Wrap(MakeError("net/url: invalid control character in URL"), "构建换票请求失败"));
    }
  }
  auto response = httpclient::New().Do(ctx, request);
  if (!response) return Fail(Wrap(response.error(), "向网关换取会话凭据失败"));

  ExchangeTokenAPIResponse reply;
  // Code starts at 0, which is also the success value, so a body that fails to parse would look
  // like success without this separate flag.
  bool decoded = false;
  if (auto parsed = json::Parse(response->body); parsed) decoded = static_cast<bool>(DecodeReply(*parsed, reply));
  if (!decoded || reply.Code != 0) {
    // Message may be filled even when decoding failed, as reply outlives the attempt. It is the
    // portal's text, so its controls are escaped before it can reach a terminal.
    return Failf("授权换票失败: {}", reply.Message.empty() ? "授权码无效或已失效" : text::EscapeControls(reply.Message));
  }
  // The code says success, so its message ("ok") tells nothing of what is
  // missing: the error names it.
  ExchangeData data;
  // A success without data is not an error yet: data keeps its defaults and the token check below
  // reports it.
  if (reply.Data) {
    if (auto st = DecodeData(*reply.Data, Location{"data"}, data); !st) {
      return Failf("授权换票失败: 门户的答复无法读取 ({})", st.error().What());
    }
  }
  if (data.Token.empty()) return Failf("授权换票失败: 门户的答复中没有会话凭据 (token)");
  // The user id names the account in the store and on screen: the portal's
  // integer, never a text of its choosing.
  const UserInfo& user = data.User;
  int64_t user_id = 0;
  // An absent id is allowed and leaves user_id at 0, while one that is present but is no integer
  // ends the login.
  if (user.Id) {
    if (auto st = jsondecode::Int64(*user.Id, Location{"data.userInfo.id"}, user_id); !st) {
      return Failf("授权换票失败: 门户返回的用户 ID 无效 ({})", st.error().What());
    }
  }

  return ExchangedSession{
      .SessionToken = data.Token,
      .UserID = user_id > 0 ? std::to_string(user_id) : "user",
      .Username = !user.Username.empty() ? user.Username : "user",
      .Name = !user.Fullname.empty() ? user.Fullname : "Korvel 用户",
      .Email = user.Email,
      .VirtualIP = data.VirtualIp,
  };
}

}  // namespace korvel::cli::cmd::auth
