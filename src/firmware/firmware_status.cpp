/*
 * Turns the firmware status and progress records into compact JSON texts for the pages. Each enum
 * gets its word by indexing an array with the enumerator's value, and a static_assert ties each
 * array's length to the enum's last enumerator. The status object keeps keys in the order they are
 * assigned, while the progress object comes out sorted by name.
 */
#include "firmware/firmware_status.hpp"

#include <array>
#include <cstddef>

#include "common/json.hpp"

namespace vl::firmware {

namespace {

// An absent text becomes JSON null rather than a missing key, so the status object always carries
// all five keys.
common::OrderedJson optional_text(const std::optional<std::string>& text) {
    return text ? common::OrderedJson(*text) : common::OrderedJson(nullptr);
}

// The words in enumerator order; a value outside the enum reads as `fallback`.
template <class Enum, std::size_t N>
std::string_view word_of(Enum value, const std::array<std::string_view, N>& words,
                         std::string_view fallback) {
    // Example: a stored operation value of 9 gives index 9, which is not below 6, so the fallback
    // comes back instead of a read past the array.
    const auto index = static_cast<std::size_t>(value);
    return index < N ? words[index] : fallback;
}

constexpr std::array<std::string_view, 6> kOperationWords = {
    "idle", "checking", "downloading", "uploading", "flashing", "waitingforreboot"};
// Breaks the build when an enumerator is appended without its word, since the last enumerator
// would no longer match the array's last index.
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
    common::OrderedJson object = common::OrderedJson::object();
    // The order of these assignments is the key order of the output.
    object["cached_version"] = optional_text(status.cached_version);
    object["device_version"] = optional_text(status.device_version);
    object["update_available"] = status.update_available;
    object["operation"] = std::string(firmware_operation_word(status.operation));
    object["notes"] = optional_text(status.notes);
    return common::to_json_text(object);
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
