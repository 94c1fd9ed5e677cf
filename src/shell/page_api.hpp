#pragma once
// The page API object `window.velmorandi`, injected at document start into every page:
//   invoke(command, args)        Promise of the command's JSON answer; rejects with its error text
//   listen(event, handler)       handler(payload) for each event; answers a function that unlistens
//   window                       the page's own window: close, minimize, unminimize, show, hide,
//                                setFocus, setTitle(t), isVisible, startDragging, toggleMaximize;
//                                getByLabel(label) (Promise of a window or null), getCurrent(),
//                                create(label, {url, title, width, height, minWidth, minHeight,
//                                resizable, center, visible, focus, decorations, backgroundColor})
//   app.getVersion(), app.getName()
//   updater.check()              Promise of {version, currentVersion, body, date,
//                                downloadAndInstall()} or null
//   updater.downloadAndInstall()
// The pages' title bars call startDragging and toggleMaximize themselves.
#include <string>
#include <string_view>

namespace vl::shell {

inline constexpr std::string_view kBridgeName = "velmorandi";
// The script world that alone holds the bridge: the pages' own scripts and frames cannot reach
// it, only the relay and the link-click script, which run in the top frame of the app's pages.
inline constexpr const char* kBridgeWorld = "velmorandi-bridge";

std::string page_api_script(std::string_view window_label);

// The bridge's end of the page API, for the bridge's world; each call carries "origin", the
// origin of the document that made it.
std::string bridge_relay_script();

// The script that hands an event to the page API's listeners.
std::string event_delivery_script(std::string_view event, std::string_view json_payload);

}  // namespace vl::shell
