#include "firmware/firmware_status.hpp"

#include "common/json.hpp"

namespace vl::firmware {

namespace {

common::OrderedJson optional_text(const std::optional<std::string>& text) {
    return text ? common::OrderedJson(*text) : common::OrderedJson(nullptr);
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
    common::OrderedJson object = common::OrderedJson::object();
    object["cached_version"] = optional_text(status.cached_version);
    object["device_version"] = optional_text(status.device_version);
    object["update_available"] = status.update_available;
    object["operation"] = std::string(firmware_operation_word(status.operation));
    object["notes"] = optional_text(status.notes);
    return common::to_json_text(object);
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
