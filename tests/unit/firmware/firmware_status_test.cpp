/*
 * Tests the JSON written for the firmware status and progress records. Keys come in a fixed order,
 * an absent optional text becomes null, the operation and step enums become lowercase words, and
 * quotes, backslashes and control bytes are escaped.
 */
#include "firmware/firmware_status.hpp"

#include <gtest/gtest.h>

using vl::firmware::FirmwareOperation;
using vl::firmware::FirmwareProgressStep;
using vl::firmware::FirmwareStatus;

TEST(FirmwareStatusJson, WritesEveryKeyInOrderWithNullForAbsentTexts) {
    // A default record writes null for both versions and the notes, false for update_available,
    // and idle.
    EXPECT_EQ(vl::firmware::firmware_status_to_json({}),
              "{\"cached_version\":null,\"device_version\":null,\"update_available\":false,"
              "\"operation\":\"idle\",\"notes\":null}");
    EXPECT_EQ(vl::firmware::firmware_status_to_json(
                  {"1.4.2", "", true, FirmwareOperation::WaitingForReboot, "a \"b\" \\ c\n\x01é"}),
              "{\"cached_version\":\"1.4.2\",\"device_version\":\"\",\"update_available\":true,"
              "\"operation\":\"waitingforreboot\",\"notes\":\"a \\\"b\\\" \\\\ c\\n\\u0001é\"}");
}

TEST(FirmwareStatusJson, OperationWords) {
    const std::pair<FirmwareOperation, const char*> words[] = {
        {FirmwareOperation::Idle, "idle"},
        {FirmwareOperation::Checking, "checking"},
        {FirmwareOperation::Downloading, "downloading"},
        {FirmwareOperation::Uploading, "uploading"},
        {FirmwareOperation::Flashing, "flashing"},
        {FirmwareOperation::WaitingForReboot, "waitingforreboot"},
    };
    // Each status differs only in its operation, so finding the key and value together checks the
    // word alone.
    for (auto [operation, word] : words) {
        FirmwareStatus status;
        status.operation = operation;
        EXPECT_NE(vl::firmware::firmware_status_to_json(status).find(
                      std::string("\"operation\":\"") + word + "\""),
                  std::string::npos);
    }
    // Pins the enum's numeric value for its last listed member.
    EXPECT_EQ(static_cast<int>(FirmwareOperation::WaitingForReboot), 5);
}

TEST(FirmwareProgressJson, MembersInNameOrder) {
    // message comes before step, and the message is escaped like other texts.
    EXPECT_EQ(
        vl::firmware::firmware_progress_to_json({"Writing \"it\"", FirmwareProgressStep::Flashing}),
        "{\"message\":\"Writing \\\"it\\\"\",\"step\":\"flashing\"}");
    EXPECT_EQ(vl::firmware::firmware_progress_to_json({"", FirmwareProgressStep::Complete}),
              "{\"message\":\"\",\"step\":\"complete\"}");
    EXPECT_EQ(vl::firmware::firmware_progress_step_word(FirmwareProgressStep::Rebooting),
              "rebooting");
    EXPECT_EQ(vl::firmware::firmware_progress_step_word(FirmwareProgressStep::Error), "error");
    EXPECT_EQ(vl::firmware::firmware_progress_step_word(FirmwareProgressStep::Uploading),
              "uploading");
}
