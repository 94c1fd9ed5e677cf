// A child for the Win32 tests: each first argument is one behaviour.
//   exit N                 ends with exit code N
//   flood N                writes N bytes to standard output and N to standard error, interleaved
//   args A...              prints each argument on a line of its own (UTF-8)
//   stdin                  prints how many bytes standard input held
//   sleep MS               sleeps
//   await FILE MS          ends 0 once FILE exists, 1 when MS passed first
//   grandchild FILE        starts "sleep 60000" as a child of its own, writes both process ids
//                          to FILE, then sleeps
//   instance NAME TITLE    exit 10 when it took the single-instance name, 11 when one runs
//   hold NAME FILE MS      takes the name, writes FILE, sleeps MS, ends
// Copied under another name (netsh.exe) it is a fake of that tool instead: it writes its
// arguments to the file %VL_FAKE_ARGS%, prints the file %VL_FAKE_OUTPUT% and exits with
// %VL_FAKE_EXIT%, after sleeping %VL_FAKE_SLEEP_MS% when that is set.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <variant>

#include "platform/single_instance.hpp"
#include "platform/win32/wide.hpp"

namespace {

using vl::platform::win32::to_utf8;

void write_all(HANDLE out, const std::string& data) {
    DWORD written = 0;
    ::WriteFile(out, data.data(), static_cast<DWORD>(data.size()), &written, nullptr);
}

int flood(std::size_t total) {
    const std::size_t chunk = 4096;
    std::string block(chunk, 'o');
    std::string err_block(chunk, 'e');
    for (std::size_t sent = 0; sent < total; sent += chunk) {
        const std::size_t n = std::min(chunk, total - sent);
        write_all(::GetStdHandle(STD_OUTPUT_HANDLE), block.substr(0, n));
        write_all(::GetStdHandle(STD_ERROR_HANDLE), err_block.substr(0, n));
    }
    return 0;
}

int grandchild(const wchar_t* file) {
    wchar_t self[MAX_PATH];
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring line = L"\"" + std::wstring(self) + L"\" sleep 60000";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!::CreateProcessW(self, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                          nullptr, &startup, &info))
        return 2;
    {
        std::ofstream out(file);
        out << ::GetCurrentProcessId() << ' ' << info.dwProcessId << '\n';
    }
    ::Sleep(60000);
    return 0;
}

std::filesystem::path environment(const wchar_t* name) {
    const wchar_t* value = ::_wgetenv(name);
    return value ? value : L"";
}

int fake_tool(int argc, wchar_t** argv) {
    {
        std::ofstream out(environment(L"VL_FAKE_ARGS"), std::ios::binary);
        for (int i = 1; i < argc; ++i)
            out << to_utf8(argv[i]) << '\n';
    }
    std::ifstream in(environment(L"VL_FAKE_OUTPUT"), std::ios::binary);
    std::string output((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    write_all(::GetStdHandle(STD_OUTPUT_HANDLE), output);
    const std::wstring sleep = environment(L"VL_FAKE_SLEEP_MS").wstring();
    if (!sleep.empty()) ::Sleep(static_cast<DWORD>(std::stoul(sleep)));
    const std::wstring code = environment(L"VL_FAKE_EXIT").wstring();
    return code.empty() ? 0 : std::stoi(code);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    wchar_t self[MAX_PATH];
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    if (std::filesystem::path(self).stem() != L"vl_win32_helper") return fake_tool(argc, argv);
    if (argc < 2) return 100;
    const std::wstring what = argv[1];
    if (what == L"exit" && argc == 3) return std::stoi(argv[2]);
    if (what == L"flood" && argc == 3) return flood(std::stoul(argv[2]));
    if (what == L"args") {
        std::string out;
        for (int i = 2; i < argc; ++i)
            out += to_utf8(argv[i]) + "\n";
        write_all(::GetStdHandle(STD_OUTPUT_HANDLE), out);
        return 0;
    }
    if (what == L"stdin") {
        std::size_t total = 0;
        char buffer[4096];
        DWORD got = 0;
        while (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &got, nullptr) &&
               got > 0)
            total += got;
        write_all(::GetStdHandle(STD_OUTPUT_HANDLE), std::to_string(total));
        return 0;
    }
    if (what == L"sleep" && argc == 3) {
        ::Sleep(static_cast<DWORD>(std::stoul(argv[2])));
        return 0;
    }
    if (what == L"await" && argc == 4) {
        const ULONGLONG end = ::GetTickCount64() + std::stoul(argv[3]);
        while (!std::filesystem::exists(argv[2]))
            if (::GetTickCount64() > end)
                return 1;
            else
                ::Sleep(10);
        return 0;
    }
    if (what == L"grandchild" && argc == 3) return grandchild(argv[2]);
    if (what == L"instance" && argc == 4) {
        auto lock = vl::platform::acquire_single_instance(to_utf8(argv[2]), to_utf8(argv[3]));
        return std::holds_alternative<vl::platform::AlreadyRunning>(lock) ? 11 : 10;
    }
    if (what == L"hold" && argc == 5) {
        auto lock = vl::platform::acquire_single_instance(to_utf8(argv[2]), "none");
        if (std::holds_alternative<vl::platform::AlreadyRunning>(lock)) return 11;
        { std::ofstream(argv[3]) << "held\n"; }
        ::Sleep(static_cast<DWORD>(std::stoul(argv[4])));
        return 0;
    }
    return 100;
}
