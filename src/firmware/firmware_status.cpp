#include "firmware/firmware_status.hpp"

#include <array>
#include <cstddef>

#include "common/json.hpp"

namespace vl::firmware {

namespace {

void append_optional_text(std::string& out, const std::optional<std::string>& text) {
    out += text ? common::json_string(*text) : std::string("null");
}

// The words in enumerator order; a value outside the enum reads as `fallback`.
template <class Enum, std::size_t N>
std::string_view word_of(Enum value, const std::array<std::string_view, N>& words,
                         std::string_view fallback) {
    const auto index = static_cast<std::size_t>(value);
    return index < N ? words[index] : fallback;
}

constexpr std::array<std::string_view, 6> kOperationWords = {
    "idle", "checking", "downloading", "uploading", "flashing", "waitingforreboot"};
static_assert(static_cast<std::size_t>(FirmwareOperation::WaitingForReboot) ==
              kOperationWords.size() - 1);

constexpr std::array<std::string_view, 5> kProgressStepWords = {"uploading", "flashing",
                                                                "rebooting", "complete", "error"};
static_assert(static_cast<std::size_t>(FirmwareProgressStep::Error) ==
              kProgressStepWords.size() - 1);

}  // namespace

std::string_view firmware_operation_word(FirmwareOperation operation) {
    return word_of(operation, kOperationWords, "idle");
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
    return word_of(step, kProgressStepWords, "error");
}

std::string firmware_progress_to_json(const FirmwareProgress& progress) {
    // A general object: nlohmann keeps members sorted by name.
    common::Json object = common::Json::object();
    object["step"] = std::string(firmware_progress_step_word(progress.step));
    object["message"] = progress.message;
    return common::to_json_text(object);
}

}  // namespace vl::firmware
