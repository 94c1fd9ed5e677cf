#pragma once
// Shared pieces of the Win32 tests: the helper program beside the test, a temporary folder,
// and a coroutine run to its end.
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "waiting.hpp"

namespace vl::test {

inline bool under_wine() {
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

inline std::filesystem::path own_folder() {
    wchar_t path[MAX_PATH];
    ::GetModuleFileNameW(nullptr, path, MAX_PATH);
    return std::filesystem::path(path).parent_path();
}

inline std::filesystem::path helper_program() {
    return own_folder() / "vl_win32_helper.exe";
}

// A name no other test process uses at the same time.
inline std::string unique_name(std::string_view stem) {
    return std::string(stem) + "-" + std::to_string(::GetCurrentProcessId()) + "-" +
           std::to_string(::GetTickCount64());
}

class TempDir {
  public:
    TempDir() : path_(std::filesystem::temp_directory_path() / unique_name("vl-test")) {
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

inline std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// True when the process with `pid` has ended within `wait_ms` (or is gone already).
inline bool process_ended(DWORD pid, DWORD wait_ms) {
    HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (!process) return true;
    const bool ended = ::WaitForSingleObject(process, wait_ms) == WAIT_OBJECT_0;
    ::CloseHandle(process);
    return ended;
}

}  // namespace vl::test
