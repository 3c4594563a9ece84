#include "desktop/core/app_context.hpp"

#include <cmath>

namespace vandrelle::desktop {

namespace {

constexpr std::string_view kBootPage = R"html(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Vandrelle</title>
<style>
:root { color-scheme: light dark; font-family: system-ui, -apple-system, "Segoe UI", sans-serif;
  background: #f6f8fb; color: #202733; }
.boot-hint { color: #5b6575; }
@media (prefers-color-scheme: dark) {
  :root { background: #111827; color: #eef2f7; }
  .boot-hint { color: #b7c1d0; }
}
body { margin: 0; min-width: 320px; min-height: 100vh; }
[hidden] { display: none !important; }
.boot-screen { box-sizing: border-box; min-height: 100vh; padding: 32px; display: flex;
  align-items: center; justify-content: center; }
.boot-content { max-width: 420px; display: flex; flex-direction: column; align-items: center;
  gap: 18px; text-align: center; }
.boot-title { font-size: 22px; font-weight: 650; margin: 0; }
.boot-spinner { width: 34px; height: 34px; box-sizing: border-box; border-radius: 50%;
  border: 3px solid rgba(27, 117, 208, 0.18); border-top-color: #1b75d0;
  animation: boot-turn 0.9s linear infinite; }
.boot-hint { max-width: 390px; font-size: 13px; line-height: 1.5; margin: 0; }
@keyframes boot-turn { to { transform: rotate(360deg); } }
</style>
</head>
<body>
<main class="boot-screen">
<section class="boot-content" aria-live="polite">
<h1 class="boot-title">Vandrelle</h1>
<div class="boot-spinner" aria-hidden="true"></div>
<p id="boot-hint" class="boot-hint" hidden></p>
</section>
</main>
<script>
(function () {
  var nav = window.navigator || {};
  var langs = [].concat(nav.languages || [], [nav.language]);
  var lang = "en";
  for (var i = 0; i < langs.length; i++) {
    if (typeof langs[i] === "string" && langs[i].trim() !== "") { lang = langs[i]; break; }
  }
  var chinese = lang.toLowerCase().indexOf("zh") === 0;
  document.documentElement.lang = chinese ? "zh-CN" : "en";
  var platform = String(nav.platform || "").toLowerCase();
  var agent = String(nav.userAgent || "").toLowerCase();
  var unixDesktop = platform.indexOf("mac") >= 0 || platform.indexOf("linux") >= 0 ||
    agent.indexOf("mac os x") >= 0 || agent.indexOf("linux") >= 0;
  if (!unixDesktop) return;
  var hint = document.getElementById("boot-hint");
  hint.textContent = chinese
    ? "\u5982\u51fa\u73b0\u5bc6\u7801\u63d0\u793a\uff0c\u8bf7\u5728\u7ec8\u7aef\u6216\u7cfb\u7edf\u5bc6\u7801\u6846\u4e2d\u8f93\u5165\u672c\u673a\u7ba1\u7406\u5458\u5bc6\u7801\uff0c\u7528\u4e8e\u542f\u52a8 Vandrelle \u540e\u53f0\u670d\u52a1\u3002"
    : "If prompted, enter your computer's administrator password in the Terminal or system password dialog to start the Vandrelle background service.";
  hint.hidden = false;
  var port = window.__VANDRELLE_PORT__;
  if (!port) port = 80;
  var target = "http://127.0.0.1:" + port;
  function poll() {
    fetch(target + "/api/ver", { cache: "no-store" }).then(function (reply) {
      if (reply.status >= 200 && reply.status <= 299) window.location.replace(target + "/");
      else setTimeout(poll, 250);
    }, function () { setTimeout(poll, 250); });
  }
  setTimeout(poll, 300);
})();
</script>
</body>
</html>
)html";

}  // namespace

std::string_view boot_page_html() { return kBootPage; }

// The logo: a blue disc with a white lens and handle, transparent corners; any picture of the same
// design serves.
std::vector<std::uint8_t> logo_rgba(int size) {
  std::vector<std::uint8_t> px(static_cast<std::size_t>(size) * size * 4);
  const double k = size / 32.0;
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      const double fx = (x + 0.5) / k, fy = (y + 0.5) / k;
      const double r = std::hypot(fx - 16, fy - 16);
      std::uint8_t* p = &px[(static_cast<std::size_t>(y) * size + x) * 4];
      if (r > 15.5) continue;
      p[0] = 0x1b, p[1] = 0x75, p[2] = 0xd0, p[3] = 0xff;
      const double lens = std::hypot(fx - 13.5, fy - 13.5);
      const bool handle = fx >= 18 && fy >= 18 && fx <= 25 && fy <= 25 && std::abs(fx - fy) <= 1.5;
      if ((lens >= 5 && lens <= 7.5) || handle) p[0] = p[1] = p[2] = 0xff;
    }
  }
  return px;
}

std::span<const std::uint8_t> default_window_icon_rgba() {
  static const std::vector<std::uint8_t> icon = logo_rgba(kIconSize);
  return icon;
}

}  // namespace vandrelle::desktop
