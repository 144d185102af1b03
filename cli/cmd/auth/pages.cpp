// The pages the browser shows once the portal has sent it back to us:
// self-contained documents (inline styles and script, no outside resources).
#include "cli/cmd/auth/login.h"

namespace korvel::cli::cmd::auth {
namespace {

// Must match the text in FailurePage's card exactly: if it is not found, the replace there gets
// npos as its position and throws std::out_of_range.
constexpr std::string_view kErrorPlaceholder = "{{ERROR_MSG}}";

// Shared head, brand header and footer around one card.
std::string Document(std::string_view title, std::string_view card, std::string_view script) {
  // The html delimiter lets the markup hold quotes and parentheses freely; only the closing
  // parenthesis, html and quote together end the literal.
  std::string page = R"html(<!DOCTYPE html>
<html lang="zh-CN">
<head>
<meta charset="UTF-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>)html";
  // Title, card and script are inserted as they are, with no escaping. Callers pass fixed
  // literals, and text from elsewhere has to go through EscapeHTML first.
  page += title;
  page += R"html(</title>
<style>
  * { box-sizing: border-box; }
  body { margin: 0; min-height: 100vh; display: flex; flex-direction: column; background: #f4f6fa;
         font-family: -apple-system, BlinkMacSystemFont, "Segoe UI", "PingFang SC", "Microsoft YaHei", sans-serif;
         color: #1f2329; }
  header { display: flex; align-items: center; gap: 10px; padding: 18px 28px; background: #fff;
           border-bottom: 1px solid #e6e8eb; font-size: 17px; font-weight: 600; }
  main { flex: 1; display: flex; align-items: center; justify-content: center; padding: 24px; }
  .card { width: 100%; max-width: 440px; background: #fff; border-radius: 14px; padding: 40px 32px;
          text-align: center; box-shadow: 0 8px 28px rgba(31, 35, 41, 0.08); }
  .icon { width: 72px; height: 72px; margin: 0 auto 22px; border-radius: 50%; display: flex;
          align-items: center; justify-content: center; }
  .icon.ok { background: #e8f7ee; }
  .icon.fail { background: #fdecec; }
  h1 { margin: 0 0 12px; font-size: 21px; }
  p { margin: 0 0 26px; font-size: 14px; line-height: 1.7; color: #646a73; word-break: break-word; }
  button { width: 100%; border: 0; border-radius: 8px; padding: 12px 16px; font-size: 15px; color: #fff;
           background: #1a73e8; cursor: pointer; }
  button.fail { background: #d93025; }
  .note { margin-top: 16px; font-size: 13px; color: #8f959e; line-height: 1.6; }
  .done { color: #188038; font-weight: 600; }
  footer { padding: 18px; text-align: center; font-size: 12px; color: #8f959e; }
  footer a { color: #8f959e; }
</style>
</head>
<body>
<header>
  <svg width="26" height="26" viewBox="0 0 24 24" aria-hidden="true">
    <path d="M12 2 4 5v6c0 5 3.4 9.4 8 11 4.6-1.6 8-6 8-11V5l-8-3z" fill="#1a73e8"/>
    <path d="m8.5 12 2.5 2.5 4.5-5" fill="none" stroke="#fff" stroke-width="2" stroke-linecap="round"
          stroke-linejoin="round"/>
  </svg>
  <span>身份认证平台</span>
</header>
<main>
<div class="card">
)html";
  page += card;
  page += R"html(
</div>
</main>
<footer>Korvel 零信任访问 · <a href="javascript:void(0)">帮助中心</a></footer>
)html";
  // Placed after the card so that the elements the script looks up by id already exist when it
  // runs. It is empty for a page that needs no script.
  page += script;
  page += "</body>\n</html>\n";
  return page;
}

}  // namespace

// Makes text fit for element content and quoted attributes. It works in one pass over the input,
// so the ampersands it writes are not escaped again: a<b & c becomes a&lt;b &amp; c. Bytes of
// multi-byte UTF-8 characters match none of the cases and pass through unchanged, so Chinese
// messages survive.
std::string EscapeHTML(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// The countdown ticks once a second: it shows 2, then 1, and on the third tick stops the timer and
// tries to close the tab. Browsers commonly refuse to close a tab that a script did not open, so
// 300 ms later, if the page is still there, the note and button ask the user to close it by hand.
// A click stops the timer first, so the automatic attempt does not follow. The 3 in the markup and
// the script's starting value must agree.
std::string SuccessPage() {
  return Document("Korvel · 终端授权成功", R"html(  <div class="icon ok">
    <svg width="36" height="36" viewBox="0 0 24 24" aria-hidden="true">
      <path d="m5 12.5 4.5 4.5L19 7.5" fill="none" stroke="#188038" stroke-width="2.5" stroke-linecap="round"
            stroke-linejoin="round"/>
    </svg>
  </div>
  <h1>终端设备授权成功</h1>
  <p>您的命令行工作站已通过安全校验并获得网络访问授权。现在可以关闭此标签页，返回终端继续操作。</p>
  <button id="close">完成并关闭窗口</button>
  <div class="note" id="note">此标签页将在 <span id="count">3</span> 秒后自动关闭</div>)html",
                  R"html(<script>
  (function () {
    var button = document.getElementById("close");
    var note = document.getElementById("note");
    var left = 3;
    function tryClose() {
      window.close();
      setTimeout(function () {
        if (window.closed) return;
        note.innerHTML = '<span class="done">✓ 授权已成功</span><br>浏览器阻止了脚本关闭此页面，请手动关闭此标签页。';
        button.textContent = "请直接关闭此标签页 (Cmd+W / Ctrl+W)";
        button.style.background = "#5f6368";
      }, 300);
    }
    var timer = setInterval(function () {
      left -= 1;
      if (left > 0) {
        document.getElementById("count").textContent = left;
        return;
      }
      clearInterval(timer);
      tryClose();
    }, 1000);
    button.addEventListener("click", function () {
      clearInterval(timer);
      tryClose();
    });
  })();
</script>
)html");
}

// Expects the raw message, since escaping happens here; a caller that escaped it first would show
// the entities as text. The button closes the window through an inline handler, so no script is
// passed.
std::string FailurePage(std::string_view error_text) {
  std::string page = Document("Korvel · 终端授权未通过", R"html(  <div class="icon fail">
    <svg width="34" height="34" viewBox="0 0 24 24" aria-hidden="true">
      <path d="M7 7l10 10M17 7 7 17" fill="none" stroke="#d93025" stroke-width="2.5" stroke-linecap="round"/>
    </svg>
  </div>
  <h1>终端设备授权未通过</h1>
  <p>{{ERROR_MSG}}</p>
  <button class="fail" onclick="window.close()">关闭此标签页</button>)html",
                              "");
  // Filled in after the page is assembled, and only once: the inserted message is not searched
  // again, so one that contains the placeholder itself is shown literally.
  page.replace(page.find(kErrorPlaceholder), kErrorPlaceholder.size(), EscapeHTML(error_text));
  return page;
}

}  // namespace korvel::cli::cmd::auth
