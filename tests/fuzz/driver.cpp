// A small coverage-guided fuzzer for g++'s -fsanitize-coverage=trace-pc, driving targets written
// to the libFuzzer interface (LLVMFuzzerTestOneInput). This file itself is built without
// coverage, so only the code under test and the targets count.
//
//   target [flags] DIR|FILE...
//     a FILE argument: runs each file once (reproduces a crash), then exits
//     DIR arguments: seed corpus; fuzzes until -max_total_time or -runs is reached
//   -max_total_time=S  -runs=N  -max_len=BYTES  -seed=N  -timeout=S  -dict=FILE
//   -out=DIR           new inputs that added coverage are written there
//   -artifact_prefix=P crashing inputs are written to P crash-<hash>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fuzz.hpp"

// The target each fuzz binary provides; the driver calls it once per input.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
// Weak: null when not linked, so each is tested before it is called.
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);
extern "C" __attribute__((weak)) void __sanitizer_set_death_callback(void (*callback)());

namespace {

// 64 KiB of edge slots. g_map holds this run's counts; g_virgin keeps, for each slot, the buckets
// ever seen across runs.
constexpr std::size_t kMapSize = 1 << 16;
std::uint8_t g_map[kMapSize];
std::uint8_t g_virgin[kMapSize];
// Per thread, so edges from one thread do not chain onto another's blocks; the map itself is
// shared.
thread_local std::uintptr_t g_previous = 0;

}  // namespace

// Called by the compiler at every basic block of instrumented code. An edge is the pair of the
// previous and this block, hashed into the map as AFL does.
extern "C" __attribute__((no_sanitize("address", "undefined"))) void __sanitizer_cov_trace_pc() {
    // The return address identifies the block. The multiply and the shift keep the top 16 bits, so
    // block lies in 0..65535 and fits the map.
    auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
    std::uintptr_t block = (pc * 0x9E3779B97F4A7C15ull) >> 48;
    ++g_map[(block ^ g_previous) & (kMapSize - 1)];
    // Shifting the previous block makes A then B hash apart from B then A, and keeps a block that
    // repeats itself from landing in slot 0.
    g_previous = block >> 1;
}

namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// runs -1 and max_total_time 0 mean no limit; seed 0 asks for a random seed; timeout is in
// seconds.
struct Options {
    double max_total_time = 0;
    long long runs = -1;
    std::size_t max_len = 4096;
    unsigned seed = 0;
    double timeout = 10;
    std::string dict;
    std::string out;
    std::string artifact_prefix = "./";
};

// The input being run, for the reports of a crash, a violated property or a time-out.
const std::uint8_t* g_data = nullptr;
// g_data is null between runs, which on_death uses to tell a crash outside any run.
std::size_t g_size = 0;
std::string g_artifact_prefix = "./";
bool g_keep_artifacts = true;                // not when the inputs are files already
// Set by run_one and read by the watchdog thread, hence atomic.
std::atomic<long long> g_run_started_ns{0};  // 0: between runs

// Raw write on stderr: no stdio buffer and no allocation, so usable from the death callback and
// the watchdog. It gives up on an error or a zero write.
void write_text(std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
        if (n <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

// 64-bit FNV-1a over the bytes; it names artifacts and saved inputs, so equal inputs get equal
// names.
std::uint64_t fnv1a(const std::uint8_t* data, std::size_t size) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (std::size_t i = 0; i < size; ++i)
        h = (h ^ data[i]) * 0x100000001b3ull;
    return h;
}

// Prints the input as hex and Base64 and keeps it as an artifact. Called from the sanitizers'
// death callback too, so it formats into a fixed buffer and allocates nothing.
void report_input() {
    static const char hex[] = "0123456789abcdef";
    static const char b64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    char line[160];
    int n = std::snprintf(line, sizeof line, "\n==fuzz== input of %zu bytes, hex:\n", g_size);
    write_text({line, static_cast<std::size_t>(n)});
    std::size_t used = 0;
    for (std::size_t i = 0; i < g_size; ++i) {
        // Two hex digits a byte, flushed every 128 characters, so the 160-byte line never
        // overflows.
        line[used++] = hex[g_data[i] >> 4];
        line[used++] = hex[g_data[i] & 15];
        if (used >= 128) write_text({line, used}), used = 0;
    }
    line[used++] = '\n';
    write_text({line, used});
    write_text("==fuzz== base64:\n");
    used = 0;
    for (std::size_t i = 0; i < g_size; i += 3) {
        // Three bytes become four characters, with '=' for the missing ones at the end; one byte
        // 0x41 gives "QQ==".
        std::uint32_t v = std::uint32_t{g_data[i]} << 16;
        if (i + 1 < g_size) v |= std::uint32_t{g_data[i + 1]} << 8;
        if (i + 2 < g_size) v |= g_data[i + 2];
        line[used++] = b64[(v >> 18) & 63];
        line[used++] = b64[(v >> 12) & 63];
        line[used++] = i + 1 < g_size ? b64[(v >> 6) & 63] : '=';
        line[used++] = i + 2 < g_size ? b64[v & 63] : '=';
        if (used >= 128) write_text({line, used}), used = 0;
    }
    line[used++] = '\n';
    write_text({line, used});

    // Inputs run from files already exist on disk, so nothing is written for them.
    if (!g_keep_artifacts) return;
    char path[4096];
    // The name is the prefix, "crash-" and 16 hex digits of the hash, cut to fit 4096 bytes.
    std::snprintf(path, sizeof path, "%scrash-%016llx", g_artifact_prefix.c_str(),
                  static_cast<unsigned long long>(fnv1a(g_data, g_size)));
    int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
        std::size_t off = 0;
        while (off < g_size) {
            ssize_t w = ::write(fd, g_data + off, g_size - off);
            if (w <= 0) break;
            off += static_cast<std::size_t>(w);
        }
        ::close(fd);
        // %.100s keeps the message within the 160-byte line.
        n = std::snprintf(line, sizeof line, "==fuzz== written to %.100s\n", path);
        write_text({line, static_cast<std::size_t>(n)});
    }
}

void on_death() {
    if (!g_data) {
        write_text("\n==fuzz== the sanitizer stopped the program outside any run\n");
        return;
    }
    write_text("\n==fuzz== the sanitizer stopped the run");
    report_input();
}

// Counts as AFL buckets them: a new bucket at an edge is new coverage.
std::uint8_t bucket(std::uint8_t count) {
    // Counts 1, 2 and 3 map to 1, 2 and 4; 4–7 to 8, 8–15 to 16, 16–31 to 32, 32–127 to 64, and
    // higher to 128. An edge hit 5 times and later 9 times counts as new, since 8 and 16 differ.
    // Zero never arrives: run_one skips empty slots.
    if (count <= 3) return static_cast<std::uint8_t>(1u << (count - 1));
    if (count <= 7) return 8;
    if (count <= 15) return 16;
    if (count <= 31) return 32;
    if (count <= 127) return 64;
    return 128;
}

// Runs one input; true when it reached a new edge or a new bucket.
bool run_one(const Bytes& input) {
    // A copy of exactly the input's size, so a read past its end is caught.
    std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[std::max<std::size_t>(input.size(), 1)]);
    // new[] gets at least one byte, so an empty input still has a buffer, while size stays 0.
    if (!input.empty()) std::memcpy(copy.get(), input.data(), input.size());
    g_data = copy.get();
    g_size = input.size();
    // Cleared each run so the counts belong to this input alone.
    std::memset(g_map, 0, sizeof g_map);
    g_previous = 0;
    // Arms the watchdog for the length of the target call; 0 disarms it.
    g_run_started_ns.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    LLVMFuzzerTestOneInput(copy.get(), input.size());
    g_run_started_ns.store(0, std::memory_order_relaxed);
    bool fresh = false;
    // Reads eight slots as one word to skip empty stretches quickly.
    for (std::size_t i = 0; i < kMapSize; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, g_map + i, 8);
        if (!word) continue;
        for (std::size_t j = i; j < i + 8; ++j) {
            if (!g_map[j]) continue;
            std::uint8_t b = bucket(g_map[j]);
            // A bucket bit not yet in g_virgin is new coverage and is recorded at once.
            if (!(g_virgin[j] & b)) {
                g_virgin[j] |= b;
                fresh = true;
            }
        }
    }
    // Cleared so a crash after the run is reported as outside any run.
    g_data = nullptr;
    g_size = 0;
    return fresh;
}

// Counts slots ever hit, not buckets.
std::size_t edges_seen() {
    return static_cast<std::size_t>(
        std::count_if(g_virgin, g_virgin + kMapSize, [](std::uint8_t v) { return v != 0; }));
}

bool read_file(const std::filesystem::path& path, Bytes& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    // Reads the whole file as bytes; false only when it cannot be opened.
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

// Tokens in the AFL/libFuzzer dictionary form: one `name="value"` or `"value"` a line, with
// \\, \" and \xNN escapes.
std::vector<Bytes> read_dictionary(const std::string& path) {
    std::vector<Bytes> tokens;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        // The value lies between the first and last quote on the line, so name="v" and "v" both
        // work. Comment lines and lines without two quotes are skipped.
        auto open = line.find('"');
        auto close = line.rfind('"');
        if (line.empty() || line[0] == '#' || open == std::string::npos || close <= open) continue;
        Bytes token;
        for (std::size_t i = open + 1; i < close; ++i) {
            if (line[i] == '\\' && i + 1 < close) {
                char c = line[++i];
                // \x takes exactly the next two characters as hex; any other escape keeps the
                // character after the backslash, so \n gives 'n'. For example a\x41 gives the
                // bytes 'a','A'.
                if (c == 'x' && i + 2 < close) {
                    token.push_back(
                        static_cast<std::uint8_t>(std::stoi(line.substr(i + 1, 2), nullptr, 16)));
                    i += 2;
                } else {
                    token.push_back(static_cast<std::uint8_t>(c));
                }
            } else {
                token.push_back(static_cast<std::uint8_t>(line[i]));
            }
        }
        // Empty tokens are dropped.
        if (!token.empty()) tokens.push_back(std::move(token));
    }
    return tokens;
}

class Mutator {
  public:
    Mutator(unsigned seed, std::size_t max_len, std::vector<Bytes> dictionary)
        : rng_(seed), max_len_(max_len), dictionary_(std::move(dictionary)) {}

    Bytes mutate(const Bytes& base, const std::vector<Bytes>& corpus) {
        Bytes data = base;
        // Stacks 1, 2, 4 or 8 mutations, then cuts the result to the length limit.
        int rounds = 1 << below(4);
        for (int i = 0; i < rounds; ++i)
            once(data, corpus);
        if (data.size() > max_len_) data.resize(max_len_);
        return data;
    }

    std::size_t below(std::size_t n) {
        // Uniform in [0, n); n = 0 gives 0, since a range from 0 to n - 1 would be invalid.
        return n ? std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_) : 0;
    }

  private:
    void insert(Bytes& data, std::size_t at, const std::uint8_t* from, std::size_t n) {
        data.insert(data.begin() + static_cast<std::ptrdiff_t>(at), from, from + n);
    }

    void once(Bytes& data, const std::vector<Bytes>& corpus) {
        static const std::uint8_t interesting8[] = {0, 1, 2, 0x1f, 0x20, 0x7f, 0x80, 0xff, 0xfe};
        static const std::uint32_t interesting32[] = {
            0,     1,     2,          31,         32,         33,    255, 256,
            65535, 65536, 0x7fffffff, 0x80000000, 0xffffffff, 14092, 312, 12};
        static const char separators[] = "\n\r\t :.,-+=/\"{}[]\\%*0";
        // Fourteen choices; 6 and 7 both use the dictionary, so it is picked twice as often, and
        // 13 swaps two bytes.
        switch (below(14)) {
            case 0:
                if (!data.empty())
                    data[below(data.size())] ^= static_cast<std::uint8_t>(1u << below(8));
                break;
            case 1:
                if (!data.empty()) data[below(data.size())] = static_cast<std::uint8_t>(below(256));
                break;
            case 2:
                if (!data.empty())
                    data[below(data.size())] = interesting8[below(sizeof interesting8)];
                break;
            case 3:
                if (!data.empty()) {
                    std::size_t at = below(data.size());
                    // Deletes 1 to 16 bytes, never past the end.
                    std::size_t n = 1 + below(std::min<std::size_t>(data.size() - at, 16));
                    data.erase(data.begin() + static_cast<std::ptrdiff_t>(at),
                               data.begin() + static_cast<std::ptrdiff_t>(at + n));
                }
                break;
            case 4: {
                std::size_t n = 1 + below(8);
                Bytes fresh(n);
                for (auto& b : fresh)
                    b = static_cast<std::uint8_t>(below(256));
                insert(data, below(data.size() + 1), fresh.data(), n);
                break;
            }
            case 5:
                if (!data.empty()) {  // copies a piece of the input elsewhere into it
                    std::size_t from = below(data.size());
                    std::size_t n = 1 + below(std::min<std::size_t>(data.size() - from, 64));
                    // The piece is copied out first, since inserting a range of the same vector
                    // into itself would read moved bytes.
                    Bytes piece(data.begin() + static_cast<std::ptrdiff_t>(from),
                                data.begin() + static_cast<std::ptrdiff_t>(from + n));
                    insert(data, below(data.size() + 1), piece.data(), n);
                }
                break;
            case 6:
            case 7:
                if (!dictionary_.empty()) {
                    const Bytes& token = dictionary_[below(dictionary_.size())];
                    std::size_t at = below(data.size() + 1);
                    // Overwrites in place only half the time, and only when the token fits;
                    // otherwise it inserts.
                    if (below(2) && at + token.size() <= data.size())
                        std::copy(token.begin(), token.end(),
                                  data.begin() + static_cast<std::ptrdiff_t>(at));
                    else
                        insert(data, at, token.data(), token.size());
                }
                break;
            case 8:
                if (!corpus.empty()) {  // a piece of another input
                    const Bytes& other = corpus[below(corpus.size())];
                    if (other.empty()) break;
                    std::size_t from = below(other.size());
                    std::size_t n = 1 + below(other.size() - from);
                    // Half the time the input is cut at a random length and the piece is appended,
                    // as a crossover; otherwise the piece is inserted anywhere.
                    if (below(2) && !data.empty()) {
                        data.resize(below(data.size()));
                        insert(data, data.size(), other.data() + from, n);
                    } else {
                        insert(data, below(data.size() + 1), other.data() + from, n);
                    }
                }
                break;
            case 9: {  // a decimal number in the text replaced
                std::size_t start = below(data.size() + 1);
                // Finds the first digit run at or after a random point. With none, start and end
                // both reach the size, and the number is appended.
                while (start < data.size() && !(data[start] >= '0' && data[start] <= '9'))
                    ++start;
                std::size_t end = start;
                while (end < data.size() && data[end] >= '0' && data[end] <= '9')
                    ++end;
                std::uint64_t value = below(3) ? interesting32[below(std::size(interesting32))]
                                               : std::uint64_t{rng_()} * rng_();
                // One time in four adds one: 255 becomes 256, and 0xffffffff becomes 4294967296,
                // since value is 64-bit.
                if (below(4) == 0) value = value + 1;
                std::string text = std::to_string(value);
                data.erase(data.begin() + static_cast<std::ptrdiff_t>(std::min(start, data.size())),
                           data.begin() + static_cast<std::ptrdiff_t>(std::min(end, data.size())));
                insert(data, std::min(start, data.size()),
                       reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
                break;
            }
            case 10: {  // a binary integer, either byte order
                // Width is 2 or 4 bytes; skipped when the input is shorter.
                std::size_t width = std::size_t{1} << (1 + below(2));
                if (data.size() < width) break;
                std::size_t at = below(data.size() - width + 1);
                std::uint32_t v = interesting32[below(std::size(interesting32))];
                for (std::size_t i = 0; i < width; ++i) {
                    std::size_t shift = below(2) ? 8 * (width - 1 - i) : 8 * i;
                    data[at + i] = static_cast<std::uint8_t>(v >> shift);
                }
                break;
            }
            case 11:
                if (!data.empty()) {
                    auto& b = data[below(data.size())];
                    // Adds or subtracts 1 to 8, wrapping modulo 256.
                    b = static_cast<std::uint8_t>(b + (below(2) ? 1 : -1) *
                                                          static_cast<int>(1 + below(8)));
                }
                break;
            case 12: {
                std::uint8_t c =
                    static_cast<std::uint8_t>(separators[below(sizeof separators - 1)]);
                insert(data, below(data.size() + 1), &c, 1);
                break;
            }
            default:
                if (data.size() > 1) {
                    // a may equal b, leaving the input unchanged.
                    std::size_t a = below(data.size()), b = below(data.size());
                    std::swap(data[a], data[b]);
                }
                break;
        }
    }

    // Seeded from the chosen seed, so the same seed, corpus and coverage repeat the same
    // mutations.
    std::mt19937 rng_;
    std::size_t max_len_;
    std::vector<Bytes> dictionary_;
};

// Polls every 100 ms on a detached thread that never ends. A run past the timeout gets its input
// reported, then _exit(70) ends the process without running destructors.
void watchdog(double timeout) {
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        long long started = g_run_started_ns.load(std::memory_order_relaxed);
        if (!started) continue;
        auto elapsed = Clock::now().time_since_epoch().count() - started;
        if (elapsed > static_cast<long long>(timeout * 1e9)) {
            char line[96];
            int n = std::snprintf(line, sizeof line, "==fuzz== one run took over %.0f s", timeout);
            write_text({line, static_cast<std::size_t>(n)});
            report_input();
            _exit(70);
        }
    }
}

bool flag(std::string_view arg, std::string_view name, std::string& value) {
    // Needs "name=value" exactly: "-runs" alone or "-runsx=1" does not match, and main then
    // reports an unknown flag.
    if (!arg.starts_with(name) || arg.size() <= name.size() || arg[name.size()] != '=')
        return false;
    value = std::string(arg.substr(name.size() + 1));
    return true;
}

}  // namespace

namespace vl::fuzz {

// Prints the expression and place, then the input, then aborts, so the run ends as a crash with
// its artifact written. n is clamped because snprintf returns the untruncated length.
void property_violated(const char* expression, const char* file, int line) {
    char text[512];
    int n = std::snprintf(text, sizeof text, "\n==fuzz== property violated: %s (%s:%d)", expression,
                          file, line);
    write_text({text, static_cast<std::size_t>(std::min<int>(n, sizeof text - 1))});
    report_input();
    std::abort();
}

}  // namespace vl::fuzz

int main(int argc, char** argv) {
    // Runs before the flags are read, and may change argc and argv.
    if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
    Options options;
    std::vector<std::string> paths;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        std::string value;
        if (flag(arg, "-max_total_time", value))
            options.max_total_time = std::stod(value);
        else if (flag(arg, "-runs", value))
            options.runs = std::stoll(value);
        else if (flag(arg, "-max_len", value))
            options.max_len = std::stoul(value);
        else if (flag(arg, "-seed", value))
            options.seed = static_cast<unsigned>(std::stoul(value));
        else if (flag(arg, "-timeout", value))
            options.timeout = std::stod(value);
        else if (flag(arg, "-dict", value))
            options.dict = value;
        else if (flag(arg, "-out", value))
            options.out = value;
        else if (flag(arg, "-artifact_prefix", value))
            options.artifact_prefix = value;
        else if (arg.starts_with("-")) {
            std::fprintf(stderr, "unknown flag %s\n", argv[i]);
            return 2;
        } else
            paths.emplace_back(arg);
    }
    g_artifact_prefix = options.artifact_prefix;
    // The weak hook is null without a sanitizer runtime.
    if (__sanitizer_set_death_callback) __sanitizer_set_death_callback(on_death);
    // g++ links UBSan as a runtime of its own, with its own death callback.
    if (void* ubsan = ::dlopen("libubsan.so.1", RTLD_LAZY | RTLD_NOLOAD)) {
        using SetCallback = void (*)(void (*)());
        if (auto set =
                reinterpret_cast<SetCallback>(::dlsym(ubsan, "__sanitizer_set_death_callback")))
            set(on_death);
    }
    // Started before any run, so the seeds are timed too.
    std::thread(watchdog, options.timeout).detach();

    namespace fs = std::filesystem;
    std::vector<Bytes> corpus;
    // Reproduce mode needs every path to be a non-directory; one directory turns all of them into
    // seed corpus.
    bool reproduce = !paths.empty();
    for (const auto& p : paths)
        if (fs::is_directory(p)) reproduce = false;
    if (reproduce) {
        g_keep_artifacts = false;
        for (const auto& p : paths) {
            Bytes input;
            if (!read_file(p, input)) {
                std::fprintf(stderr, "cannot read %s\n", p.c_str());
                return 2;
            }
            std::fprintf(stderr, "running %s (%zu bytes)\n", p.c_str(), input.size());
            // Coverage is not used here; only a crash or a violated property matters.
            run_one(input);
        }
        std::fprintf(stderr, "==fuzz== %zu inputs ran without a fault\n", paths.size());
        return 0;
    }

    if (!options.out.empty()) fs::create_directories(options.out);
    // The empty input goes first, so the corpus is never empty and picking from it is always
    // valid.
    corpus.emplace_back();  // the empty input first
    run_one(corpus.back());
    for (const auto& p : paths) {
        std::vector<fs::path> files;
        for (const auto& entry : fs::directory_iterator(p))
            if (entry.is_regular_file()) files.push_back(entry.path());
        // Sorted so the seeds always run in the same order.
        std::sort(files.begin(), files.end());
        for (const auto& f : files) {
            Bytes input;
            if (!read_file(f, input)) continue;
            if (input.size() > options.max_len) input.resize(options.max_len);
            run_one(input);
            corpus.push_back(std::move(input));  // every seed stays, new coverage or not
        }
    }
    auto start = Clock::now();
    std::fprintf(stderr, "==fuzz== %zu seeds ran, %zu edges\n", corpus.size(), edges_seen());

    // A seed of 0 draws a random one; it is printed so a session can be repeated with -seed.
    unsigned seed = options.seed ? options.seed : static_cast<unsigned>(std::random_device{}());
    std::fprintf(stderr, "==fuzz== seed %u\n", seed);
    Mutator mutator(seed, options.max_len,
                    options.dict.empty() ? std::vector<Bytes>{} : read_dictionary(options.dict));
    long long runs = 0;
    auto last_report = start;
    // True once either set limit is reached; a negative runs or a zero time sets no limit.
    auto finished = [&] {
        if (options.runs >= 0 && runs >= options.runs) return true;
        if (options.max_total_time > 0 &&
            std::chrono::duration<double>(Clock::now() - start).count() >= options.max_total_time)
            return true;
        return false;  // neither limit: until stopped
    };
    while (!finished()) {
        // Recent finds are tried more often: they are where the coverage grows.
        std::size_t pick =
            mutator.below(2)
                ? corpus.size() - 1 - mutator.below(std::min<std::size_t>(corpus.size(), 8))
                : mutator.below(corpus.size());
        Bytes input = mutator.mutate(corpus[pick], corpus);
        ++runs;
        // Only inputs that add coverage join the corpus and, with -out, are written under their
        // hash.
        if (run_one(input)) {
            if (!options.out.empty()) {
                char name[32];
                std::snprintf(name, sizeof name, "%016llx",
                              static_cast<unsigned long long>(fnv1a(input.data(), input.size())));
                std::ofstream(fs::path(options.out) / name, std::ios::binary)
                    .write(reinterpret_cast<const char*>(input.data()),
                           static_cast<std::streamsize>(input.size()));
            }
            corpus.push_back(std::move(input));
        }
        auto now = Clock::now();
        // Progress goes out at most once every ten seconds.
        if (now - last_report >= std::chrono::seconds(10)) {
            last_report = now;
            double s = std::chrono::duration<double>(now - start).count();
            std::fprintf(stderr, "==fuzz== %lld runs, %.0f/s, %zu edges, corpus %zu\n", runs,
                         runs / s, edges_seen(), corpus.size());
        }
    }
    double s = std::chrono::duration<double>(Clock::now() - start).count();
    std::fprintf(stderr, "==fuzz== done: %lld runs in %.1f s (%.0f/s), %zu edges, corpus %zu\n",
                 runs, s, s > 0 ? runs / s : 0.0, edges_seen(), corpus.size());
    return 0;
}
