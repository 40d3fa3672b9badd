/*
 * Assembles the application's start-up description. build_app_context fills in the identity and a
 * checked version, the two windows, the bridge script's hash, the content-security policy built
 * from that hash, the updater settings, the window icon and an AssetStore over the embedded files.
 * The bridge script is both injected into the page and hashed, so the policy's script-src admits
 * exactly its current text. The first check that fails ends the build with an error string.
 */
#include "shell/app_context.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <charconv>

namespace kestrova::shell {

// Generated from icons/window/ at build time.
std::span<const EmbeddedAsset> window_icon_table();

namespace {

// This exact text is hashed into the policy's script-src when the context is built. Any edit here,
// even to whitespace, changes the hash along with it.
constexpr std::string_view BRIDGE_SCRIPT = R"JS((function () {
  if (window.top !== window || typeof window.__kestrovaIpc === 'function') return;
  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.kestrova;
  if (!handler) return;
  // The payload in pieces of at most 2^20 code units, never splitting a surrogate pair: the
  // window converts each on its own, in a buffer of ordinary size. The page may give the text
  // in parts that meet between characters (a screenshot's base64 apart from the rest), each cut
  // on its own, so that the text is never joined here.
  var pieces = function (payload) {
    var out = [];
    var parts = Array.isArray(payload) ? payload : [payload];
    for (var p = 0; p < parts.length; p++) cut(String(parts[p]), out);
    return out;
  };
  var cut = function (text, out) {
    for (var i = 0; i < text.length;) {
      var end = Math.min(i + 1048576, text.length);
      var last = text.charCodeAt(end - 1);
      if (end < text.length && last >= 0xd800 && last <= 0xdbff) end--;
      out.push(text.slice(i, end));
      i = end;
    }
  };
  // Each request waits here under its id until the window answers it through __kestrovaReply.
  // The ids of this page load begin with a random part of their own, so an answer meant for an
  // earlier load of the page finds nothing here.
  var waiting = new Map();
  var random = new Uint32Array(2);
  window.crypto.getRandomValues(random);
  var prefix = random[0].toString(36) + '-' + random[1].toString(36) + '-';
  var count = 0;
  // A long reply comes in pieces, each its own script, and its last piece through
  // __kestrovaReply: the window sends a piece once the page has run the one before.
  var arrived = new Map();
  Object.defineProperty(window, '__kestrovaReplyPiece', {
    value: function (id, piece) {
      if (!waiting.has(id)) return;
      var held = arrived.get(id);
      if (held) held.push(piece);
      else arrived.set(id, [piece]);
    },
    writable: false,
    configurable: false
  });
  Object.defineProperty(window, '__kestrovaReply', {
    value: function (id, text) {
      var resolve = waiting.get(id);
      if (!resolve) return;
      waiting.delete(id);
      var held = arrived.get(id);
      if (held) {
        arrived.delete(id);
        held.push(text);
        text = held.join('');
      }
      resolve(text);
    },
    writable: false,
    configurable: false
  });
  // Sends a message of `handler`'s with a fresh id and waits for the window's answer to it.
  var ask = function (handler, message) {
    var id = prefix + (++count);
    message.id = id;
    return new Promise(function (resolve) {
      waiting.set(id, resolve);
      try {
        handler.postMessage(message);
      } catch (e) {
        waiting.delete(id);
        throw e;
      }
    });
  };
  Object.defineProperty(window, '__kestrovaIpc', {
    value: function (command, payloadJson) {
      return ask(handler, { command: String(command), payload: pieces(payloadJson) });
    },
    writable: false,
    configurable: false
  });
  // The clipboard's first image as the window reads it, so that an owner that does not answer
  // never holds the page: the envelope of {type, base64}, of null when there is none, or of the
  // reason it could not be read.
  var clipboard = window.webkit.messageHandlers.kestrovaClipboard;
  if (clipboard) {
    Object.defineProperty(window, '__kestrovaReadClipboard', {
      value: function () {
        return ask(clipboard, {});
      },
      writable: false,
      configurable: false
    });
  }
  // The page's note that its first screen after start-up is drawn.
  var drawn = window.webkit.messageHandlers.kestrovaFirstScreen;
  if (!drawn) return;
  Object.defineProperty(window, '__kestrovaFirstScreen', {
    value: function () {
      drawn.postMessage('');
    },
    writable: false,
    configurable: false
  });
})();)JS";

// The origins of the two vision providers the page may reach.
constexpr std::string_view QWEN_ORIGIN = "https://dashscope.aliyuncs.com";
constexpr std::string_view ANTHROPIC_ORIGIN = "https://api.anthropic.com";

// Builds the CSP hash source of a script: the SHA-256 of its bytes, base64-encoded and quoted as
// 'sha256-' followed by 44 characters.
std::string sha256_source(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  unsigned char b64[64] = {};
  // The 32 digest bytes encode to 44 base64 characters plus a terminating NUL, which fits in the
  // 64-byte buffer. n is 44, so the NUL is left out of the string.
  int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) + "'";
}

// Accepts only plain decimal digits that fill the whole text. For example, "0" and "42" pass,
// while "", "07", "+1", "3a" and a value too large for unsigned fail.
bool parse_uint(std::string_view text, unsigned& out) {
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return false;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc{} && ptr == text.data() + text.size();
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  auto dash = text.find('-');
  std::string_view core = text.substr(0, dash);
  if (dash != std::string_view::npos) {
    v.pre_release = std::string(text.substr(dash + 1));
    if (v.pre_release.empty()) return std::nullopt;
  }
  auto d1 = core.find('.');
  if (d1 == std::string_view::npos) return std::nullopt;
  auto d2 = core.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return std::nullopt;
  if (!parse_uint(core.substr(0, d1), v.major) || !parse_uint(core.substr(d1 + 1, d2 - d1 - 1), v.minor) ||
      !parse_uint(core.substr(d2 + 1), v.patch)) {
    return std::nullopt;
  }
  return v;
}

std::string_view bridge_init_script() { return BRIDGE_SCRIPT; }

// With a hash, the script directive reads script-src 'self' 'sha256-…'; with an empty hash it is
// just script-src 'self'. Connections may go to the page's own origin, the kestrova: scheme and
// the two provider origins, and images may also be data: URLs.
std::string content_security_policy(std::string_view script_hash) {
  std::string csp = "default-src 'self'; connect-src 'self' kestrova:";
  csp += ' ';
  csp += QWEN_ORIGIN;
  csp += ' ';
  csp += ANTHROPIC_ORIGIN;
  csp += "; img-src 'self' data: kestrova:";
  csp += "; script-src 'self'";
  if (!script_hash.empty()) {
    csp += ' ';
    csp += script_hash;
  }
  csp += "; style-src 'self' 'unsafe-inline'";
  return csp;
}

// The order matters where one value feeds another: the version is checked before anything else is
// filled, and the script hash must exist before the policy is built from it.
std::expected<AppContext, std::string> build_app_context(std::span<const EmbeddedAsset> assets,
                                                        std::string_view version_text) {
  AppContext ctx;
  ctx.identity = Identity{"kestrova", "kestrova", std::string(version_text), "com.kestrova.app",
                          "号码投注记账软件：号码与生肖下注、赔付风险与开奖盈亏"};
  auto version = parse_semver(ctx.identity.version);
  if (!version) return std::unexpected("invalid package version " + ctx.identity.version);
  ctx.version = *version;

  // Both windows load the same page; only the main one is shown at start-up.
  ctx.windows = {
      WindowConfig{"main", "Kestrova", 1280, 800, true, "/index.html"},
      WindowConfig{"settings", "设置", 720, 560, false, "/index.html"},
  };
  ctx.script_hash = sha256_source(BRIDGE_SCRIPT);
  ctx.csp = content_security_policy(ctx.script_hash);
  // A build without an update host has neither endpoints nor a base URL.
  const std::string update_host = KESTROVA_UPDATE_HOST;
  // These are set whether or not a host is known, so the updater stays active with its key even
  // when the block below is skipped.
  ctx.updater.active = true;
  ctx.updater.pubkey = KESTROVA_RELEASE_PUBKEY;
  if (!update_host.empty()) {
    ctx.updater.server_base_url = "https://" + update_host;
    ctx.updater.endpoints = {ctx.updater.server_base_url + "/api/v1/updates/latest.json?target={{target}}"};
  }
  ctx.bundle_icons = {"icons/icon.ico", "icons/icon.icns", "icons/icon.png"};

  auto icons = window_icon_table();
  // The table's one entry is used as the pixels themselves, without decoding, so it must hold
  // exactly 32 × 32 × 4 = 4096 bytes. Any other size, or a table of zero or several entries,
  // fails.
  if (icons.size() != 1 || icons[0].brotli.size() != 32 * 32 * 4) {
    return std::unexpected(std::string("window icon must be one 32x32 RGBA image"));
  }
  ctx.window_icon_rgba = {reinterpret_cast<const unsigned char*>(icons[0].brotli.data()), icons[0].brotli.size()};

#ifdef KESTROVA_DEV_SERVER_URL
  ctx.dev_server_url = KESTROVA_DEV_SERVER_URL;
  if (!ctx.dev_server_url->starts_with("http://localhost:")) {
    return std::unexpected("invalid development server address " + *ctx.dev_server_url);
  }
#endif

  // The store keeps the span, not a copy, so the caller's table must outlive every holder of this
  // shared store.
  ctx.assets = std::make_shared<AssetStore>(assets);
  return ctx;
}

}  // namespace kestrova::shell
