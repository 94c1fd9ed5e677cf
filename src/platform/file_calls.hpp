#pragma once
// Inside the platform layer only: the system calls behind the file reads and writes, one form
// a system. A file is its descriptor or handle as a number; errors are the system's text.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vl::platform::detail {

// For reading; a folder does not open.
std::expected<std::intptr_t, std::string> open_for_reading(const std::filesystem::path& path);
// Created or truncated; not inherited by child processes.
std::expected<std::intptr_t, std::string> open_for_writing(const std::filesystem::path& path);
// What one call moved (0 from read_some: the end of the file); an interrupted call is made again.
std::expected<std::size_t, std::string> read_some(std::intptr_t file, char* into, std::size_t room);
std::expected<std::size_t, std::string> write_some(std::intptr_t file, std::string_view bytes);
std::optional<std::string> close_file(std::intptr_t file);

}  // namespace vl::platform::detail
