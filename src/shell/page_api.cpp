#include "shell/page_api.hpp"

#include "common/json.hpp"

namespace vl::shell {
namespace {

constexpr std::string_view kScript = R"JS((() => {
  if (window.velmorandi) return;
  const LABEL = %LABEL%;
  const bridge = window.webkit.messageHandlers.%BRIDGE%;
  // Text both ways: the UI process then never builds or walks JavaScript values.
  const post = (msg) => bridge.postMessage(JSON.stringify(msg)).then(JSON.parse);
  const op = (label, name, extra) => post(Object.assign({ kind: 'window', op: name, label }, extra || {}));
  const handle = (label) => Object.freeze({
    label,
    close: () => op(label, 'close'),
    minimize: () => op(label, 'minimize'),
    unminimize: () => op(label, 'unminimize'),
    show: () => op(label, 'show'),
    hide: () => op(label, 'hide'),
    setFocus: () => op(label, 'setFocus'),
    setTitle: (title) => op(label, 'setTitle', { title: String(title) }),
    isVisible: () => op(label, 'isVisible'),
    startDragging: () => op(label, 'startDragging'),
    toggleMaximize: () => op(label, 'toggleMaximize'),
  });
  const listeners = new Map();
  const current = handle(LABEL);
  const api = {
    invoke: (command, args) => post({ kind: 'invoke', cmd: String(command), args: args === undefined ? {} : args }),
    listen: (event, handler) => {
      const name = String(event);
      if (!listeners.has(name)) listeners.set(name, new Set());
      const entry = { handler };
      listeners.get(name).add(entry);
      return () => { const set = listeners.get(name); if (set) set.delete(entry); };
    },
    window: Object.freeze(Object.assign({}, current, {
      getCurrent: () => current,
      getByLabel: async (label) => (await op(String(label), 'exists')) ? handle(String(label)) : null,
      create: async (label, options) => {
        await post({ kind: 'create', label: String(label), options: options || {} });
        return handle(String(label));
      },
    })),
    app: Object.freeze({
      getVersion: () => post({ kind: 'app', op: 'getVersion' }),
      getName: () => post({ kind: 'app', op: 'getName' }),
    }),
    updater: Object.freeze({
      check: async () => {
        const update = await post({ kind: 'updater', op: 'check' });
        if (!update) return null;
        return Object.freeze(Object.assign({}, update, {
          downloadAndInstall: () => post({ kind: 'updater', op: 'downloadAndInstall' }),
        }));
      },
      downloadAndInstall: () => post({ kind: 'updater', op: 'downloadAndInstall' }),
    }),
    __deliver: (event, payloadText) => {
      const set = listeners.get(event);
      if (!set) return;
      const payload = JSON.parse(payloadText);
      for (const entry of Array.from(set)) {
        try { entry.handler(payload); } catch (e) { console.error(e); }
      }
    },
  };
  Object.defineProperty(window, 'velmorandi', { value: Object.freeze(api), writable: false, configurable: false });
})();)JS";

void replace(std::string& text, std::string_view key, std::string_view value) {
    const auto at = text.find(key);
    if (at != std::string::npos) text.replace(at, key.size(), value);
}

}  // namespace

std::string page_api_script(std::string_view window_label) {
    std::string script(kScript);
    replace(script, "%LABEL%", common::json_string(window_label));
    replace(script, "%BRIDGE%", kBridgeName);
    return script;
}

std::string event_delivery_script(std::string_view event, std::string_view json_payload) {
    return "window.velmorandi&&window.velmorandi.__deliver(" + common::json_string(event) + "," +
           common::json_string(json_payload) + ");";
}

}  // namespace vl::shell
