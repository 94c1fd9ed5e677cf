// Child processes on Windows: CreateProcessW without a console window, standard output and
// standard error on overlapped pipes read through the I/O completion port, the exit awaited
// through a thread-pool wait, and the child in a job object of its own. Killing the job ends
// the child and whatever it started; closing it does the same, so a run that is dropped, or a
// program that dies, leaves nothing behind.
#include "runtime/process_run.hpp"

#include <windows.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <asio/windows/object_handle.hpp>
#include <asio/windows/stream_handle.hpp>
#include <atomic>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "platform/os_error.hpp"
#include "platform/win32/wide.hpp"

namespace vl::runtime {
namespace {

constexpr DWORD kPipeBuffer = 64 * 1024;

class Handle {
  public:
    Handle() = default;
    explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
    Handle(Handle&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
    Handle& operator=(Handle&& other) noexcept {
        if (this != &other) reset(std::exchange(other.h_, nullptr));
        return *this;
    }
    ~Handle() { reset(); }
    HANDLE get() const { return h_; }
    HANDLE release() { return std::exchange(h_, nullptr); }
    explicit operator bool() const { return h_ != nullptr; }
    void reset(HANDLE h = nullptr) {
        if (h_) ::CloseHandle(h_);
        h_ = h;
    }

  private:
    HANDLE h_ = nullptr;
};

ProcessError last_error(ProcessErrorKind kind) {
    return ProcessError{kind, platform::os_error_text(static_cast<int>(::GetLastError()))};
}

// The rules CommandLineToArgvW and the C runtime read arguments back with.
void append_quoted(std::wstring& line, std::wstring_view arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
        line += arg;
        return;
    }
    line += L'"';
    std::size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes count double only before a quotation mark.
        line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        line += c;
    }
    line.append(backslashes * 2, L'\\');
    line += L'"';
}

std::wstring command_line(const std::wstring& program, const std::vector<std::string>& args) {
    std::wstring line;
    append_quoted(line, program);
    for (const auto& arg : args) {
        line += L' ';
        append_quoted(line, platform::win32::to_wide(arg));
    }
    return line;
}

struct Pipe {
    Handle read_end;   // ours, overlapped
    Handle write_end;  // the child's, inheritable
};

// Anonymous pipes cannot do overlapped reads, so each stream gets a named pipe of one instance.
std::expected<Pipe, ProcessError> make_pipe() {
    static std::atomic<unsigned long> counter{0};
    const std::wstring name = L"\\\\.\\pipe\\velmorandi-link-" +
                              std::to_wstring(::GetCurrentProcessId()) + L"-" +
                              std::to_wstring(counter.fetch_add(1));
    Handle read_end(::CreateNamedPipeW(
        name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0,
        kPipeBuffer, 0, nullptr));
    if (!read_end) return std::unexpected(last_error(ProcessErrorKind::Start));
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    Handle write_end(::CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inherit, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!write_end) return std::unexpected(last_error(ProcessErrorKind::Start));
    return Pipe{std::move(read_end), std::move(write_end)};
}

struct SpawnedChild {
    Handle process;
    Handle job;
    Handle stdout_read;
    Handle stderr_read;
};

std::expected<Handle, ProcessError> make_kill_on_close_job() {
    Handle job(::CreateJobObjectW(nullptr, nullptr));
    if (!job) return std::unexpected(last_error(ProcessErrorKind::Start));
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                                   sizeof limits))
        return std::unexpected(last_error(ProcessErrorKind::Start));
    return job;
}

std::expected<SpawnedChild, ProcessError> spawn_child(const ProcessCommand& command) {
    auto out = make_pipe();
    if (!out) return std::unexpected(std::move(out.error()));
    auto err = make_pipe();
    if (!err) return std::unexpected(std::move(err.error()));
    Handle input;
    if (command.stdin_mode == StdinMode::Null) {
        SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        input.reset(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  &inherit, OPEN_EXISTING, 0, nullptr));
        if (!input) return std::unexpected(last_error(ProcessErrorKind::Start));
    }
    auto job = make_kill_on_close_job();
    if (!job) return std::unexpected(std::move(job.error()));

    // Only the child's three streams are inherited, even while other threads start programs.
    std::vector<HANDLE> inherited{out->write_end.get(), err->write_end.get()};
    if (input) inherited.push_back(input.get());
    SIZE_T list_size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
    std::vector<unsigned char> list_storage(list_size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_storage.data());
    if (!::InitializeProcThreadAttributeList(list, 1, 0, &list_size))
        return std::unexpected(last_error(ProcessErrorKind::Start));
    std::unique_ptr<std::remove_pointer_t<LPPROC_THREAD_ATTRIBUTE_LIST>,
                    decltype(&::DeleteProcThreadAttributeList)>
        list_guard(list, &::DeleteProcThreadAttributeList);
    if (!::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                     inherited.size() * sizeof(HANDLE), nullptr, nullptr))
        return std::unexpected(last_error(ProcessErrorKind::Start));

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = input.get();
    startup.StartupInfo.hStdOutput = out->write_end.get();
    startup.StartupInfo.hStdError = err->write_end.get();
    startup.lpAttributeList = list;

    // A bare name is searched for the way the system searches; a path is taken as it is.
    const std::wstring program = command.program.wstring();
    const bool search = !command.program.has_parent_path();
    std::wstring line = command_line(program, command.args);
    PROCESS_INFORMATION info{};
    // Suspended until it is in the job, so nothing it starts can escape the job.
    if (!::CreateProcessW(search ? nullptr : program.c_str(), line.data(), nullptr, nullptr, TRUE,
                          CREATE_NO_WINDOW | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT,
                          nullptr, nullptr, &startup.StartupInfo, &info))
        return std::unexpected(last_error(ProcessErrorKind::Start));
    Handle process(info.hProcess);
    Handle thread(info.hThread);
    if (!::AssignProcessToJobObject(job->get(), process.get())) {
        auto failure = last_error(ProcessErrorKind::Start);
        ::TerminateProcess(process.get(), 1);
        return std::unexpected(std::move(failure));
    }
    ::ResumeThread(thread.get());
    // The write ends close here, so the pipes end when the child's copies do.
    return SpawnedChild{std::move(process), std::move(*job), std::move(out->read_end),
                        std::move(err->read_end)};
}

bool is_end_of_stream(const std::error_code& ec) {
    return ec == asio::error::eof || ec == asio::error::broken_pipe;
}

// One asynchronous run. Every handler runs on the strand; the run answers once the exit wait
// and both reads have ended, whatever ended the run, so no operation outlives it.
class JobRun final
    : public detail::ChildRun<asio::windows::object_handle, asio::windows::stream_handle> {
  public:
    static std::expected<std::shared_ptr<detail::ProcessRun>, ProcessError> create(
        const asio::any_io_executor& executor, SpawnedChild child) {
        auto run = std::shared_ptr<JobRun>(new JobRun(executor, std::move(child.job)));
        auto adopted = run->adopt(child.process, child.stdout_read, child.stderr_read);
        if (!adopted) return std::unexpected(std::move(adopted.error()));
        return run;
    }

    ~JobRun() override {
        if (!exited_) kill();
        // The job closes with the run: anything still in it ends now.
    }

  private:
    JobRun(const asio::any_io_executor& executor, Handle job)
        : ChildRun(executor), job_(std::move(job)) {}

    void begin() override {
        exit_.async_wait(
            asio::bind_executor(strand_, [self = self_as<JobRun>()](std::error_code ec) {
                if (ec && !self->result_)
                    self->fail(ProcessError{ProcessErrorKind::Io, platform::os_error_text(ec)});
                else if (!ec)
                    self->exited_ = true;
                self->operation_done();
            }));
        read(out_);
        read(err_);
        if (result_) return;  // cancelled before it began
        watch_deadline();
    }

    void read(Stream& stream) {
        if (!stream.handle.is_open()) return operation_done();
        read_chunk(stream, [self = self_as<JobRun>(), &stream](std::error_code ec) {
            if (!ec && !self->result_) return self->read(stream);
            if (ec && !is_end_of_stream(ec) && !self->result_)
                self->fail(ProcessError{ProcessErrorKind::Io, platform::os_error_text(ec)});
            self->operation_done();
        });
    }

    // The first failure decides the answer and ends the child; the pending operations then
    // finish at once (reads are aborted, the exit follows the kill).
    void fail(ProcessError error) override {
        if (result_) return;
        result_ = std::unexpected(std::move(error));
        kill();
        std::error_code ignored;
        out_.handle.close(ignored);
        err_.handle.close(ignored);
        deadline_.cancel();
    }

    void kill() {
        if (job_) ::TerminateJobObject(job_.get(), 1);
        if (exit_.is_open()) ::TerminateProcess(exit_.native_handle(), 1);
    }

    void operation_done() {
        if (--pending_ > 0) return;
        deadline_.cancel();
        if (!result_) {
            DWORD code = 0;
            if (::GetExitCodeProcess(exit_.native_handle(), &code))
                result_ = ProcessOutput{code, std::move(out_.bytes), std::move(err_.bytes)};
            else
                result_ = std::unexpected(last_error(ProcessErrorKind::Io));
        }
        complete(std::move(*result_));
    }

    Handle job_;
    int pending_ = 3;  // the exit wait and the two reads
    bool exited_ = false;
};

}  // namespace

std::expected<std::shared_ptr<detail::ProcessRun>, ProcessError> detail::start_child(
    const asio::any_io_executor& executor, const ProcessCommand& command) {
    auto child = spawn_child(command);
    if (!child) return std::unexpected(std::move(child.error()));
    return JobRun::create(executor, std::move(*child));
}

ProcessResult run_process_blocking(const ProcessCommand& command) {
    // The same run on a private loop, with no deadline.
    asio::io_context context;
    auto result =
        asio::co_spawn(context, run_process(command, std::chrono::steady_clock::duration::max()),
                       asio::use_future);
    context.run();
    return result.get();
}

}  // namespace vl::runtime
