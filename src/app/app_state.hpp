#pragma once
// The application state that the setup hook registers and the commands receive.
#include "firmware/firmware_status.hpp"
#include "link/connection_status.hpp"
#include "runtime/shared.hpp"

namespace vl::app {

struct AppState {
    runtime::SharedHandle<link::ConnectionStatus> connection_status;
    runtime::SharedHandle<firmware::FirmwareStatus> firmware_status;
};

}  // namespace vl::app
