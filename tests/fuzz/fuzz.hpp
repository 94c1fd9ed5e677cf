#pragma once
// What every fuzz target shares: the libFuzzer entry point and a check that stops the run and
// reports the input when a property of the code under test does not hold.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vl::fuzz {

[[noreturn]] void property_violated(const char* expression, const char* file, int line);

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

}  // namespace vl::fuzz

#define FUZZ_CHECK(condition) \
    ((condition) ? void() : ::vl::fuzz::property_violated(#condition, __FILE__, __LINE__))

#define FUZZ_TARGET \
    extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
