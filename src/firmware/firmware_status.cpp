#include "firmware/firmware_status.hpp"

#include "common/json.hpp"

namespace vl::firmware {

namespace {

void append_optional_text(std::string& out, const std::optional<std::string>& text) {
    out += text ? common::json_string(*text) : std::string("null");
}

}  // namespace

std::string_view firmware_operation_word(FirmwareOperation operation) {
    switch (operation) {
        case FirmwareOperation::Idle:
            return "idle";
        case FirmwareOperation::Checking:
            return "checking";
        case FirmwareOperation::Downloading:
            return "downloading";
        case FirmwareOperation::Uploading:
            return "uploading";
        case FirmwareOperation::Flashing:
            return "flashing";
        case FirmwareOperation::WaitingForReboot:
            return "waitingforreboot";
    }
    return "idle";
}

std::string firmware_status_to_json(const FirmwareStatus& status) {
    std::string out = "{\"cached_version\":";
    append_optional_text(out, status.cached_version);
    out += ",\"device_version\":";
    append_optional_text(out, status.device_version);
    out += ",\"update_available\":";
    out += status.update_available ? "true" : "false";
    out += ",\"operation\":\"";
    out += firmware_operation_word(status.operation);
    out += "\",\"notes\":";
    append_optional_text(out, status.notes);
    out += '}';
    return out;
}

std::string_view firmware_progress_step_word(FirmwareProgressStep step) {
    switch (step) {
        case FirmwareProgressStep::Uploading:
            return "uploading";
        case FirmwareProgressStep::Flashing:
            return "flashing";
        case FirmwareProgressStep::Rebooting:
            return "rebooting";
        case FirmwareProgressStep::Complete:
            return "complete";
        case FirmwareProgressStep::Error:
            return "error";
    }
    return "error";
}

std::string firmware_progress_to_json(const FirmwareProgress& progress) {
    // A general object: nlohmann keeps members sorted by name.
    common::Json object = common::Json::object();
    object["step"] = std::string(firmware_progress_step_word(progress.step));
    object["message"] = progress.message;
    return common::to_json_text(object);
}

}  // namespace vl::firmware
