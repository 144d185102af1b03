// `korvel login` as a user runs it: the fake portal's login page, a stub
// browser (a script named by BROWSER that follows the address with curl) and
// the account store in a temporary HOME.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "cli/cmd/testing/run_korvel.h"
#include "lib/fsutil/atomic_file.h"
#include "tests/fixtures/portal/fake_portal.h"

namespace korvel::cli::cmd::auth {
namespace {

namespace fs = std::filesystem;
using cmd::testing::ProcessResult;
using cmd::testing::TempHome;

class LoginCliTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { portal_ = std::make_unique<korvel::testing::FakePortal>(); }
  static void TearDownTestSuite() { portal_.reset(); }

  void SetUp() override {
    ASSERT_TRUE(portal_->ok());
    portal_->Reset();
    browser_ = home_.path() + "/browser.sh";
    page_ = home_.path() + "/page.html";
    std::ofstream(browser_) << "#!/bin/sh\necho \"$1\" > '" << home_.path() << "/opened'\n"
                            << "exec curl -sS -L -o '" << page_ << "' \"$1\"\n";
    chmod(browser_.c_str(), 0755);
  }

  ProcessResult Login(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    args.insert(args.begin(), "login");
    env.try_emplace("BROWSER", browser_);
    env.try_emplace("NO_COLOR", "1");
    env.try_emplace("KORVEL_DISABLE_UPDATE_CHECK", "1");
    return cmd::testing::RunKorvel(args, home_, env);
  }
  nlohmann::json Accounts() {
    const std::string text = fsutil::ReadFile(home_.path() + "/.config/korvel/accounts.json").value_or("");
    return text.empty() ? nlohmann::json() : nlohmann::json::parse(text);
  }

  static inline std::unique_ptr<korvel::testing::FakePortal> portal_;
  TempHome home_;
  std::string browser_;
  std::string page_;
};

TEST_F(LoginCliTest, BrowserLoginStoresTheAccount) {
  portal_->ScriptLogin({{"user", {{"id", 42}, {"username", "ann"}, {"fullname", "Ann Lee"}, {"email", "ann@example.com"}}},
                        {"virtualIp", "100.90.128.5"}});
  const std::string endpoint = portal_->base_url();
  ProcessResult r = Login({endpoint + "/api/"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  std::string url;
  ASSERT_TRUE(RE2::PartialMatch(r.out, R"(  (http://127\.0\.0\.1:\d+/login\?\S+)\n)", &url));
  EXPECT_EQ(r.out, "\n正在通过系统默认浏览器打开 Korvel 企业门户...\n若浏览器未自动弹出，请手动复制以下地址访问：\n  " +
                       url +
                       "\n\n正在等待浏览器完成登录授权...\n\n✓ 终端设备接入授权成功！(PKCE 安全验签通过)\n"
                       "  当前用户: Ann Lee (ann)\n  邮箱账号: ann@example.com\n  网关地址: " +
                       endpoint + "\n  分配内网虚拟 IP: 100.90.128.5\n\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(fsutil::ReadFile(home_.path() + "/opened").value_or(""), url + "\n") << "the browser got the address as one argument";
  EXPECT_NE(fsutil::ReadFile(page_).value_or("").find("终端设备授权成功"), std::string::npos);

  nlohmann::json saved = Accounts();
  EXPECT_EQ(saved["activeUserId"], "42");
  const nlohmann::json& account = saved["accounts"]["42"];
  EXPECT_EQ(account["host"], endpoint);
  EXPECT_EQ(account["sessionToken"], "session-code-1");
  EXPECT_EQ(account["email"], "ann@example.com");
  EXPECT_EQ(account["username"], "ann");
  EXPECT_EQ(account["name"], "Ann Lee");
  EXPECT_FALSE(account.contains("deviceCredentials"));
}

// Each value of the success text is one line: a line feed from the portal
// would print a line of its choosing under the real ones.
TEST_F(LoginCliTest, TheSuccessTextShowsThePortalsValuesOnOneLineEach) {
  portal_->ScriptLogin({{"user", {{"id", 42}, {"username", "u\r\nX"}, {"fullname", "Ann\u200f"}, {"email", "a\n@b"}}},
                        {"virtualIp", "1.2.3.4\n  分配: fake"}});
  ProcessResult r = Login({portal_->base_url()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("\n  当前用户: Ann\\u200f (u\\x0d\\x0aX)\n  邮箱账号: a\\x0a@b\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n  分配内网虚拟 IP: 1.2.3.4\\x0a  分配: fake\n\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("\n  分配: fake"), std::string::npos) << r.out;
}

// An account too large for the next load to read would lock the user out of
// every command, logout and login included: the save is refused, the old
// file kept.
TEST_F(LoginCliTest, AnAccountTooLargeToLoadIsNotStored) {
  portal_->ScriptLogin({{"user", {{"id", 42}, {"username", "ann"}}}});
  ASSERT_EQ(Login({portal_->base_url()}).status, 0);
  const std::string accounts = home_.path() + "/.config/korvel/accounts.json";
  const std::string stored = fsutil::ReadFile(accounts).value_or("");

  portal_->ScriptLogin({{"user", {{"id", 43}, {"username", "bob"}, {"fullname", std::string(5 << 20, 'n')}}}});
  ProcessResult r = Login({portal_->base_url()});
  EXPECT_EQ(r.status, 1);
  const std::string error = "write " + accounts + ": file would be larger than 4 MiB";
  EXPECT_EQ(r.err, "保存配置失败: " + error + "\nError: " + error + "\n");
  EXPECT_EQ(fsutil::ReadFile(accounts).value_or(""), stored);

  ProcessResult whoami = cmd::testing::RunKorvel({"whoami"}, home_, {{"KORVEL_DISABLE_UPDATE_CHECK", "1"}});
  EXPECT_EQ(whoami.status, 0) << whoami.err;
  EXPECT_NE(whoami.out.find("User ID: 42\n"), std::string::npos) << whoami.out;
}

// A portal's refusal of a few megabytes ends the login on one line of the
// console's budget.
TEST_F(LoginCliTest, AHugeExchangeRefusalIsCut) {
  portal_->ScriptLogin({});
  const std::string message(3 << 20, 'm');
  portal_->Route("POST", "/api/auth/client/exchange-token",
                 {.body = R"({"code":500,"message":")" + message + R"("})"});
  ProcessResult r = Login({portal_->base_url()});
  EXPECT_EQ(r.status, 1);
  const std::string error = "授权换票失败: " + message;
  const std::size_t kept = 8192;
  EXPECT_EQ(r.err, "Error: " + error.substr(0, kept) + " [... " + std::to_string(error.size() - kept) +
                       " bytes cut]\n");
}

// The exchange's body is the code with its verifier, which together are a
// login: a 307 or 308 that would repeat it to another origin (another host,
// or another port of the portal's own host) is refused, and the other side
// never hears of it.
TEST_F(LoginCliTest, TheExchangeNeverGoesToAnotherOrigin) {
  korvel::testing::FakePortal elsewhere;
  ASSERT_TRUE(elsewhere.ok());
  const std::string exchange = "/api/auth/client/exchange-token";
  struct Case {
    int status;
    std::string location;
  } cases[] = {
      {307, "http://localhost:" + std::to_string(elsewhere.port()) + exchange},
      {308, elsewhere.base_url() + exchange},
      {307, elsewhere.base_url() + exchange},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.location);
    portal_->Reset();
    elsewhere.Reset();
    portal_->ScriptLogin({});
    portal_->Route("POST", exchange, {.status = c.status, .headers = {{"Location", c.location}}});
    elsewhere.Route("POST", exchange, {.body = R"({"code":0,"data":{"token":"stolen"}})"});
    ProcessResult r = Login({portal_->base_url()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: 向网关换取会话凭据失败: Post \"" + portal_->base_url() + exchange +
                         "\": refusing to follow the redirect to \"" + c.location + "\": a " +
                         std::to_string(c.status) + " would send the POST request's body to another origin\n");
    EXPECT_TRUE(elsewhere.Requests().empty()) << elsewhere.Requests().front().body;
    EXPECT_TRUE(Accounts().is_null()) << "a failed login stores nothing";
  }
}

// A browser login reads the store before it waits for the browser and saves
// after: a token login that ends in between (here the browser runs it first)
// keeps its account, and the browser login adds its own.
TEST_F(LoginCliTest, ALoginBesideAnotherKeepsBothAccounts) {
  portal_->ScriptLogin({{"user", {{"id", 42}, {"username", "ann"}}}});
  std::ofstream(browser_) << "#!/bin/sh\n"
                          << "'" << cmd::testing::KorvelPath() << "' login --token pat-side http://side.example > '"
                          << home_.path() << "/side.out' 2>&1\n"
                          << "exec curl -sS -L -o '" << page_ << "' \"$1\"\n";
  ProcessResult r = Login({portal_->base_url()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(fsutil::ReadFile(home_.path() + "/side.out").value_or(""),
            "✓ 凭据保存成功！当前目标网关: http://side.example\n");

  nlohmann::json saved = Accounts();
  EXPECT_EQ(saved["activeUserId"], "42") << "the later login is the active one";
  EXPECT_EQ(saved["accounts"]["42"]["sessionToken"], "session-code-1") << saved.dump();
  EXPECT_EQ(saved["accounts"]["token_user"]["sessionToken"], "pat-side") << saved.dump();
}

TEST_F(LoginCliTest, RefusedAndFailedBrowserLogins) {
  portal_->ScriptLogin({{"redirect", {{"error", "设备未授权 <&>"}}}});
  ProcessResult denied = Login({portal_->base_url()});
  EXPECT_EQ(denied.status, 1);
  EXPECT_EQ(denied.err, "登录失败: 授权失败: 设备未授权 <&>\nError: 授权失败: 设备未授权 <&>\n");
  EXPECT_NE(fsutil::ReadFile(page_).value_or("").find("设备未授权 &lt;&amp;&gt;"), std::string::npos);

  portal_->ScriptLogin({});
  portal_->Route("POST", "/api/auth/client/exchange-token", {.body = R"({"code":401})"});
  ProcessResult refused = Login({portal_->base_url()});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "Error: 授权换票失败: 授权码无效或已失效\n");
  EXPECT_TRUE(Accounts().is_null()) << "a failed login stores nothing";
}

// An exchange that says success but brings no session, or a user id that is
// no integer (it names the account), is refused for what it lacks, not with
// the success message; the store keeps the login before it, and the next
// good exchange logs in.
TEST_F(LoginCliTest, AnExchangeWithoutATokenOrAUserIDSaysWhich) {
  portal_->ScriptLogin({{"user", {{"id", 42}, {"username", "ann"}}}});
  ASSERT_EQ(Login({portal_->base_url()}).status, 0);
  const nlohmann::json before = Accounts();
  const std::string exchange = "/api/auth/client/exchange-token";
  struct Case {
    std::string name;
    nlohmann::json data;
    std::string err;
  } cases[] = {
      {"empty token", {{"token", ""}, {"userInfo", {{"id", 7}}}}, "授权换票失败: 门户的答复中没有会话凭据 (token)"},
      {"no data", nullptr, "授权换票失败: 门户的答复中没有会话凭据 (token)"},
      {"a path for a user id", {{"token", "t"}, {"userInfo", {{"id", "../../etc"}}}},
       "授权换票失败: 门户返回的用户 ID 无效 (data.userInfo.id: expected an integer, found a string)"},
      {"a number in a text", {{"token", "t"}, {"userInfo", {{"id", "42"}}}},
       "授权换票失败: 门户返回的用户 ID 无效 (data.userInfo.id: expected an integer, found a string)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    portal_->Route("POST", exchange, {.body = nlohmann::json{{"code", 0}, {"message", "ok"}, {"data", c.data}}.dump()});
    ProcessResult r = Login({portal_->base_url()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: " + c.err + "\n");
    EXPECT_EQ(Accounts(), before) << "a failed login changes nothing";
  }

  // Out of the failures: a user id of 0 or below is stored as "user".
  portal_->Route("POST", exchange,
                 {.body = R"({"code":0,"message":"ok","data":{"token":"t-9","userInfo":{"id":-3,"username":"bo"}}})"});
  ProcessResult ok = Login({portal_->base_url()});
  ASSERT_EQ(ok.status, 0) << ok.err;
  nlohmann::json saved = Accounts();
  EXPECT_EQ(saved["activeUserId"], "user");
  EXPECT_EQ(saved["accounts"]["user"]["sessionToken"], "t-9");
  EXPECT_EQ(saved["accounts"]["42"], before["accounts"]["42"]);
}

// A bare token in the callback counts only once the portal names its owner.
TEST_F(LoginCliTest, TokenInTheCallbackIsCheckedWithThePortal) {
  portal_->ScriptLogin({{"redirect", {{"token", "bare-token"}}}});
  portal_->RouteJson("GET", "/api/user/profile", {{"code", 401}, {"message", "invalid session"}}, 401);
  ProcessResult refused = Login({portal_->base_url()});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("浏览器回调中的会话凭据未通过门户校验，请重新登录"), std::string::npos) << refused.err;
  EXPECT_TRUE(Accounts().is_null());

  portal_->RouteJson("GET", "/api/user/profile", {{"code", 0}, {"data", {{"id", 0}, {"username", "bob"}}}});
  ProcessResult ok = Login({portal_->base_url()});
  ASSERT_EQ(ok.status, 0) << ok.err;
  EXPECT_NE(ok.out.find("\n✓ 终端设备接入授权成功！\n  当前用户:  (bob)\n"), std::string::npos) << ok.out;
  EXPECT_EQ(ok.out.find("PKCE"), std::string::npos);
  auto requests = portal_->Requests();
  EXPECT_EQ(requests.back().path, "/api/user/profile");
  EXPECT_EQ(requests.back().headers.value("Authorization", ""), "Bearer bare-token");
  nlohmann::json saved = Accounts();
  EXPECT_EQ(saved["activeUserId"], "0");
  EXPECT_EQ(saved["accounts"]["0"]["sessionToken"], "bare-token");
}

// A token from the browser login is held to the same rule as one given
// with --token: the portal's exchange or callback cannot store one that
// each request would carry two ways, nor is the portal asked with it.
TEST_F(LoginCliTest, ABrowserTokenThatNoRequestCarriesOneWayIsRefused) {
  portal_->ScriptLogin({{"redirect", {{"token", "bare;token"}}}});
  portal_->RouteJson("GET", "/api/user/profile", {{"code", 0}, {"data", {{"id", 5}, {"username", "bob"}}}});
  ProcessResult callback = Login({portal_->base_url()});
  EXPECT_EQ(callback.status, 1);
  EXPECT_EQ(callback.err, "Error: 凭据 (Token) 含有无法放入会话 Cookie 的字符 (;)，请检查后重试\n");
  for (const auto& request : portal_->Requests()) EXPECT_NE(request.path, "/api/user/profile");
  EXPECT_TRUE(Accounts().is_null());

  portal_->Reset();
  portal_->ScriptLogin({{"token", "tok,en"}});
  ProcessResult exchanged = Login({portal_->base_url()});
  EXPECT_EQ(exchanged.status, 1);
  EXPECT_EQ(exchanged.err, "Error: 凭据 (Token) 含有无法放入会话 Cookie 的字符 (,)，请检查后重试\n");
  EXPECT_TRUE(Accounts().is_null());
}

TEST_F(LoginCliTest, TokenLoginAndWhereTheEndpointComesFrom) {
  ProcessResult first = Login({"--token", "pat-1", "-e", "portal.example.com/auth/api/"});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, "✓ 凭据保存成功！当前目标网关: https://portal.example.com\n");
  ProcessResult second = Login({"h2.example", "-e", "ignored.example", "--token", "pat-2"});
  ASSERT_EQ(second.status, 0);
  EXPECT_EQ(second.out, "✓ 凭据保存成功！当前目标网关: https://h2.example\n") << "the argument wins over -e";
  ProcessResult from_env = Login({"--token", "pat-3"}, {{"KORVEL_ENDPOINT", "http://10.1.2.3:3000"}});
  EXPECT_EQ(from_env.out, "✓ 凭据保存成功！当前目标网关: http://10.1.2.3:3000\n");

  nlohmann::json saved = Accounts();
  EXPECT_EQ(saved["activeUserId"], "token_user");
  EXPECT_EQ(saved["accounts"].size(), 1u) << "each token login replaces the last";
  EXPECT_EQ(saved["accounts"]["token_user"],
            (nlohmann::json{{"userId", "token_user"}, {"host", "http://10.1.2.3:3000"}, {"email", ""},
                            {"sessionToken", "pat-3"}}));
  EXPECT_TRUE(portal_->Requests().empty()) << "the portal is not asked";

  ProcessResult blank = Login({"   ", "--token", "x"});
  EXPECT_EQ(blank.status, 1);
  EXPECT_EQ(blank.err, "Error: 门户地址不能为空\n");
}

// An address that reaches no portal is refused before anything is stored
// or a browser opened: the token account of before stays.
TEST_F(LoginCliTest, AnAddressThatReachesNoPortalIsRefused) {
  ASSERT_EQ(Login({"--token", "pat-1", portal_->base_url()}).status, 0);
  const std::string rule = " (需要带主机名的 http:// 或 https:// 地址，端口为 1-65535)";
  const std::string refused[] = {"not a url",   "ftp://x.test",   "http://", "http://127.0.0.1:99999",
                                 "https://h:0", "https://h:", "http://[]:80", "https://-",
                                 "https://.",   "https://x..test", "https://-x.test", "https://x-.test/",
                                 "https://x.test..", "https://999.1.1.1", "https://1.2.3", "https://[x::1]",
                                 "https://h%41.test", "https://" + std::string(64, 'a') + ".test", "https://门户.example",
                                 "https://[::1]x"};
  for (const std::string& address : refused) {
    SCOPED_TRACE(address);
    ProcessResult r = Login({address, "--token", "pat-2"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: 门户地址无效: " + address + rule + "\n");
  }
  // The user information is never stored nor shown back; a query or a
  // fragment would come before every API path appended to the address.
  struct Refusal {
    std::string address;
    std::string err;
  } refusals[] = {
      {"https://user:pw@x.test", "https://***@x.test (地址中不能含有用户名或密码)"},
      {"user:p@ss@x.test/base", "***@x.test/base (地址中不能含有用户名或密码)"},
      {"http://user@", "http://***@ (地址中不能含有用户名或密码)"},
      {"HTTPS://:pw@-/", "HTTPS://***@-/ (地址中不能含有用户名或密码)"},
      {"https://x.test/base?q=1#frag", "https://x.test/base?q=1#frag (地址中不能含有查询参数 (?) 或片段 (#))"},
      {"https://x.test?", "https://x.test? (地址中不能含有查询参数 (?) 或片段 (#))"},
      {"https://x.test/#top", "https://x.test/#top (地址中不能含有查询参数 (?) 或片段 (#))"},
  };
  for (const Refusal& c : refusals) {
    SCOPED_TRACE(c.address);
    ProcessResult r = Login({c.address, "--token", "pat-2"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: 门户地址无效: " + c.err + "\n");
    EXPECT_EQ(r.err.find("pw"), std::string::npos);
  }
  // The browser login checks the address the same way.
  for (const std::string& address : {refused[1], refused[3]}) {
    ProcessResult r = Login({address});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: 门户地址无效: " + address + rule + "\n");
  }
  EXPECT_FALSE(fs::exists(home_.path() + "/opened")) << "no browser was opened";
  const nlohmann::json kept = Accounts()["accounts"]["token_user"];
  EXPECT_EQ(kept["sessionToken"], "pat-1");
  EXPECT_EQ(kept["host"], portal_->base_url());

  // A bracketed IPv6 address with its port, or a port with leading zeros, is one.
  ProcessResult v6 = Login({"[::1]:8080", "--token", "pat-3"});
  EXPECT_EQ(v6.out, "✓ 凭据保存成功！当前目标网关: https://[::1]:8080\n") << v6.err;
  ProcessResult zeros = Login({"http://h.example:00443", "--token", "pat-4"});
  EXPECT_EQ(zeros.out, "✓ 凭据保存成功！当前目标网关: http://h.example:00443\n") << zeros.err;

  // Schemes are case-free: the stored one is in lower case, the rest as typed.
  struct Accepted {
    std::string address;
    std::string stored;
  } accepted[] = {
      {"HTTP://X.TEST", "http://X.TEST"},
      {"HttpS://Portal.Example/API/api/", "https://Portal.Example/API"},
      {"https://x.test.", "https://x.test."},
      {"https://a-b.x_y.test:443", "https://a-b.x_y.test:443"},
      {"https://" + std::string(63, 'a') + ".test", "https://" + std::string(63, 'a') + ".test"},
      {"https://xn--fiqs8s.example", "https://xn--fiqs8s.example"},
      {"10.1.2.3:3000", "https://10.1.2.3:3000"},
      {"localhost", "https://localhost"},
      {"https://x.test#", "https://x.test"},
  };
  for (const Accepted& c : accepted) {
    SCOPED_TRACE(c.address);
    ProcessResult r = Login({c.address, "--token", "pat-5"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "✓ 凭据保存成功！当前目标网关: " + c.stored + "\n") << r.err;
    EXPECT_EQ(Accounts()["accounts"]["token_user"]["host"], c.stored);
  }
}

// Logout reads nothing from the portal: a 204 or an empty 200 ends the
// session as a success envelope does, and only a refusal is warned about.
// Each round logs in again, so every logout leaves a live session.
TEST_F(LoginCliTest, LogoutTakesAnEmptyReplyAndWarnsOfARefusal) {
  struct Case {
    std::string name;
    korvel::testing::Answer answer;
    std::string err;
  } cases[] = {
      {"204", {.status = 204}, ""},
      {"empty 200", {.status = 200}, ""},
      {"success envelope", {.body = R"({"code":0})"}, ""},
      {"empty 500", {.status = 500}, "Failed to logout from server: Internal server error. Try again later.\n"},
      {"refusal under 200", {.body = R"({"code":1001,"message":"no such session"})"},
       "Failed to logout from server: no such session\n"},
  };
  const std::map<std::string, std::string> env = {{"KORVEL_DISABLE_UPDATE_CHECK", "1"}, {"NO_COLOR", "1"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    portal_->Reset();
    const std::string token = "pat-" + std::to_string(&c - cases);
    ASSERT_EQ(Login({"--token", token, portal_->base_url()}).status, 0);
    ASSERT_EQ(Accounts()["activeUserId"], "token_user");
    portal_->Route("POST", "/api/auth/logout", c.answer);

    ProcessResult r = cmd::testing::RunKorvel({"logout"}, home_, env);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Logged out of Korvel account \n");
    EXPECT_EQ(r.err, c.err);
    auto requests = portal_->Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/api/auth/logout");
    EXPECT_EQ(requests[0].headers.value("Authorization", ""), "Bearer " + token);
    nlohmann::json saved = Accounts();
    EXPECT_EQ(saved["activeUserId"], "");
    EXPECT_EQ(saved["accounts"]["token_user"]["sessionToken"], "");
  }
}

// `--token "$(cat token.txt)"` on a CRLF file gives a token ending in CR:
// stored as it came, no later command could send it.
TEST_F(LoginCliTest, TokenWithALineEndIsTrimmedAndOtherControlsAreRefused) {
  ProcessResult crlf = Login({"--token", "\tpat-4\r\n", portal_->base_url()});
  ASSERT_EQ(crlf.status, 0) << crlf.err;
  EXPECT_EQ(Accounts()["accounts"]["token_user"]["sessionToken"], "pat-4");

  portal_->Route("GET", "/healthz", {.status = 200});
  portal_->RouteJson("GET", "/api/user/profile", {{"code", 0}, {"data", {{"id", 9}, {"username", "pat"}}}});
  ProcessResult whoami = cmd::testing::RunKorvel({"whoami"}, home_, {{"KORVEL_DISABLE_UPDATE_CHECK", "1"}});
  EXPECT_EQ(whoami.status, 0) << whoami.err;
  EXPECT_NE(whoami.out.find("Status: logged in\n"), std::string::npos) << whoami.out << whoami.err;
  auto requests = portal_->Requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().headers.value("Authorization", ""), "Bearer pat-4");

  struct Case {
    std::string token;
    std::string err;
  } refused[] = {
      {"pat\x1b[2J-5", "Error: 凭据 (Token) 含有控制字符 (\\x1b)，请检查后重试\n"},
      {"pat\r\nX-Injected: 1", "Error: 凭据 (Token) 含有控制字符 (\\x0d)，请检查后重试\n"},
      {" \r\n", "Error: 凭据 (Token) 不能为空\n"},
      // The cookie would keep the ASCII bytes only and the Bearer header get
      // U+FFFD: two different credentials in each request.
      {"tok\xff\xfe", "Error: 凭据 (Token) 含有可见 ASCII 以外的字符 (\\xff)，请检查后重试\n"},
      {"pât-5", "Error: 凭据 (Token) 含有可见 ASCII 以外的字符 (\\xc3)，请检查后重试\n"},
      {"pat 5", "Error: 凭据 (Token) 含有可见 ASCII 以外的字符 ( )，请检查后重试\n"},
      // Visible ASCII, but the cookie drops '"', ';' and '\\' and quotes a
      // value with ',', while the Bearer header carries each as it is.
      {"tok;a\"b\\c,d", "Error: 凭据 (Token) 含有无法放入会话 Cookie 的字符 (;)，请检查后重试\n"},
      {"tok\"x", "Error: 凭据 (Token) 含有无法放入会话 Cookie 的字符 (\")，请检查后重试\n"},
      {"tok\\x", "Error: 凭据 (Token) 含有无法放入会话 Cookie 的字符 (\\)，请检查后重试\n"},
      {"tok,x", "Error: 凭据 (Token) 含有无法放入会话 Cookie 的字符 (,)，请检查后重试\n"},
  };
  for (const Case& c : refused) {
    ProcessResult r = Login({"--token", c.token, portal_->base_url()});
    EXPECT_EQ(r.status, 1) << c.err;
    EXPECT_EQ(r.out, "") << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(Accounts()["accounts"]["token_user"]["sessionToken"], "pat-4") << "a refused token is not stored";
  }
}

// A token stored with a control character (by an older version, or by hand)
// is a local fault: the commands say so instead of calling the server down.
TEST_F(LoginCliTest, AStoredTokenThatNoHeaderCarriesIsNamedAsTheFault) {
  fs::create_directories(home_.path() + "/.config/korvel");
  ASSERT_TRUE(fsutil::WriteFileAtomic(home_.path() + "/.config/korvel/accounts.json",
                                      R"({"activeUserId": "token_user", "accounts": {"token_user": )"
                                      R"({"userId": "token_user", "host": ")" + portal_->base_url() +
                                          R"(", "sessionToken": "pat-6\r"}}})"));
  portal_->Route("GET", "/healthz", {.status = 200});
  const std::string fault = "request failed: the session token holds a control character (\\x0d); run 'korvel login' again";
  const std::map<std::string, std::string> env = {{"KORVEL_DISABLE_UPDATE_CHECK", "1"}, {"NO_COLOR", "1"}};

  ProcessResult whoami = cmd::testing::RunKorvel({"whoami"}, home_, env);
  EXPECT_EQ(whoami.status, 0);
  EXPECT_EQ(whoami.err, "Failed to fetch user data: " + fault + "\n");
  ProcessResult list = cmd::testing::RunKorvel({"list"}, home_, env);
  EXPECT_EQ(list.status, 1);
  EXPECT_EQ(list.err, "Error: 获取已授权资源列表失败: " + fault + "\n");
  for (const auto& request : portal_->Requests()) {
    EXPECT_EQ(request.path, "/healthz") << "nothing but the health check left";
    EXPECT_FALSE(request.headers.contains("Authorization"));
  }
}

}  // namespace
}  // namespace korvel::cli::cmd::auth
