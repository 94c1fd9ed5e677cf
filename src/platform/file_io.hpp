#pragma once
// Plain file reads and writes with the system's error text (as os_error_text gives it).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vl::platform {

// The whole file; a folder of that name fails too.
std::expected<std::string, std::string> read_file_bytes(const std::filesystem::path& path,
                                                        std::size_t size_hint = 0);

// A file created (or truncated) for writing in pieces. Not inherited by child processes.
class FileWriter {
  public:
    static std::expected<FileWriter, std::string> create(const std::filesystem::path& path);
    FileWriter(FileWriter&& other) noexcept;
    FileWriter& operator=(FileWriter&& other) noexcept;
    ~FileWriter();  // closes without a word

    std::optional<std::string> write_all(std::string_view bytes);
    // The error of a close that loses data; the writer is closed either way.
    std::optional<std::string> close();
    bool is_open() const { return handle_ != kClosed; }

  private:
    static constexpr std::intptr_t kClosed = -1;
    explicit FileWriter(std::intptr_t handle) : handle_(handle) {}
    std::intptr_t handle_ = kClosed;
};

// A file name as UTF-8 text; what is not valid Unicode reads as U+FFFD.
std::string file_name_text(const std::filesystem::path& name);

}  // namespace vl::platform
