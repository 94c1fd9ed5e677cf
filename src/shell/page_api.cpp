/*
 * Builds the JavaScript a window receives: the page API that defines window.velmorandi, the relay
 * that forwards its calls to the native message handler, and the snippet that delivers native
 * events to listeners. The API and the relay meet only through CustomEvents on window. A call
 * carries an id and JSON; the relay adds the document's origin and posts it. The answer returns as
 * an event with the same id and settles the waiting promise. Placeholders in both templates are
 * filled by text replacement.
 */
#include "shell/page_api.hpp"

#include "common/json.hpp"

namespace vl::shell {
namespace {

// The early return stops a second run, which would otherwise throw when defineProperty meets the
// non-configurable property. Answer example: for "7 1 {"a":1}" the first space is at index 1, so
// the id is 7, the flag at index 2 is '1' and the JSON starts at index 4. Answers for unknown ids
// are ignored. Delivery copies each listener set before calling handlers, so an unsubscribing
// handler does not disturb the loop, and a throwing handler is logged without stopping the rest.
constexpr std::string_view kScript = R"JS((() => {
  if (window.velmorandi) return;
  const LABEL = %LABEL%;
  // The bridge lives in the relay's own script world; calls reach it as events on this window,
  // which no frame of another origin can dispatch. Text both ways, as "<id> <json>" for calls
  // and "<id> <1|0> <json or error text>" for answers.
  const waiting = new Map();
  let nextId = 0;
  window.addEventListener(%ANSWER%, (event) => {
    const text = String(event.detail);
    const at = text.indexOf(' ');
    const id = Number(text.slice(0, at));
    const entry = waiting.get(id);
    if (!entry) return;
    waiting.delete(id);
    const rest = text.slice(at + 3);
    if (text[at + 1] === '1') entry.resolve(JSON.parse(rest));
    else entry.reject(new Error(rest));
  });
  const post = (msg) => new Promise((resolve, reject) => {
    const id = ++nextId;
    waiting.set(id, { resolve, reject });
    window.dispatchEvent(new CustomEvent(%CALL%, { detail: id + ' ' + JSON.stringify(msg) }));
  });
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

// Runs in the bridge's script world of the top frame only: the one place that can reach the
// message handler. It stamps each call with the origin of the document it runs in.
constexpr std::string_view kRelay = R"JS((() => {
  const bridge = window.webkit.messageHandlers.%BRIDGE%;
  const answer = (id, ok, text) =>
    window.dispatchEvent(new CustomEvent(%ANSWER%, { detail: id + ' ' + (ok ? '1 ' : '0 ') + text }));
  window.addEventListener(%CALL%, (event) => {
    const text = String(event.detail);
    const at = text.indexOf(' ');
    const id = text.slice(0, at);
    let msg;
    try { msg = JSON.parse(text.slice(at + 1)); } catch (e) { return answer(id, false, 'malformed bridge message'); }
    bridge.postMessage(JSON.stringify(Object.assign({}, msg, { origin: self.origin })))
      .then((value) => answer(id, true, value), (e) => answer(id, false, e.message));
  });
})();)JS";

// Only the first occurrence of key is replaced, so each placeholder may appear once per template,
// as it does in both scripts; a missing key leaves the text unchanged.
void replace(std::string& text, std::string_view key, std::string_view value) {
    const auto at = text.find(key);
    if (at != std::string::npos) text.replace(at, key.size(), value);
}

// Both scripts must get the same names: the API dispatches calls on the event the relay listens
// to, and listens for answers on the one the relay dispatches.
void replace_events(std::string& script) {
    replace(script, "%CALL%", "'velmorandi:call'");
    replace(script, "%ANSWER%", "'velmorandi:answer'");
}

}  // namespace

std::string page_api_script(std::string_view window_label) {
    std::string script(kScript);
    // The label becomes the right-hand side of the script's LABEL constant, so it goes in as JSON
    // string text rather than raw.
    replace(script, "%LABEL%", common::json_string(window_label));
    replace_events(script);
    return script;
}

// The relay answers 'malformed bridge message' itself when a call's JSON does not parse. Otherwise
// it posts the message with the document's origin added, and sends back the handler's resolved
// text or rejection message under the same id.
std::string bridge_relay_script() {
    std::string script(kRelay);
    replace(script, "%BRIDGE%", kBridgeName);
    replace_events(script);
    return script;
}

// The payload goes in as a string that __deliver parses with JSON.parse, so json_payload must
// itself be valid JSON. The leading check makes the snippet do nothing in a page without the API.
std::string event_delivery_script(std::string_view event, std::string_view json_payload) {
    return "window.velmorandi&&window.velmorandi.__deliver(" + common::json_string(event) + "," +
           common::json_string(json_payload) + ");";
}

}  // namespace vl::shell
