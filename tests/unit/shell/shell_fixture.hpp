/*
 * Builds a real shell for tests from in-memory pages, plus a command handler that records every
 * "report" call the pages make. TestPages packs page files with Brotli and adds their script hash
 * sources, while test_context and test_window give fixed identity, policy and window settings.
 * ShellFixture::start points the data folder at a temp folder and builds the shell. After that,
 * the wait helpers pump the shell's loop until the wanted reports appear in the shared Reports
 * list.
 */
#pragma once
// A real shell over test pages: the pages report back through the real bridge by invoking the
// command "report", which the fixture records.
#include <brotli/encode.h>

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "display.hpp"
#include "shell/csp.hpp"
#include "shell/shell.hpp"
#include "test_support.hpp"

namespace vl::test {

inline std::string brotli_compress(const std::string& plain) {
    // Sizes the buffer from Brotli's worst case plus slack; size goes in as the buffer's capacity
    // and comes back as the number of bytes written.
    std::string out(BrotliEncoderMaxCompressedSize(plain.size()) + 16, '\0');
    std::size_t size = out.size();
    // Uses quality 5 in text mode, and the output is then cut to the written size.
    BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, plain.size(),
                          reinterpret_cast<const uint8_t*>(plain.data()), &size,
                          reinterpret_cast<uint8_t*>(out.data()));
    out.resize(size);
    return out;
}

// Page files held for the life of the table; hash sources made the way the build makes them
// unless a page gives its own.
class TestPages {
  public:
    void add(std::string path, std::string plain, std::optional<std::string> sources = {}) {
        // A deque keeps existing entries at their addresses as more are added, and table() points
        // into their packed bytes, so this object must outlive every table made from it.
        auto& entry = entries_.emplace_back();
        entry.path = std::move(path);
        entry.packed = brotli_compress(plain);
        if (sources) {
            entry.sources = *sources;
        } else if (entry.path.ends_with(".html")) {
            for (auto text : shell::inline_script_texts(plain))
                entry.sources += shell::sha256_hash_source(text) + " ";
        }
    }
    // Each asset pairs a pointer and a size into the stored packed bytes with that entry's
    // sources.
    shell::PageTable table() const {
        std::vector<shell::PageAsset> assets;
        for (const auto& e : entries_)
            assets.push_back(
                {e.path,
                 {reinterpret_cast<const unsigned char*>(e.packed.data()), e.packed.size()},
                 e.sources});
        return shell::PageTable(assets);
    }

  private:
    struct Entry {
        std::string path, packed, sources;
    };
    std::deque<Entry> entries_;
};

// Every access takes the mutex, and all() returns a copy so callers can scan it without holding
// the lock.
struct Reports {
    std::mutex mutex;
    std::vector<common::Json> items;  // the args of each "report" call
    void add(common::Json j) {
        std::lock_guard lock(mutex);
        items.push_back(std::move(j));
    }
    std::size_t size() {
        std::lock_guard lock(mutex);
        return items.size();
    }
    std::vector<common::Json> all() {
        std::lock_guard lock(mutex);
        return items;
    }
    // Returns the first recorded report that contains the key.
    std::optional<common::Json> find(const std::string& key) {
        std::lock_guard lock(mutex);
        for (const auto& item : items)
            if (item.contains(key)) return item;
        return std::nullopt;
    }
};

inline shell::WindowConfig test_window(std::string label, std::string url, bool visible = false) {
    shell::WindowConfig config;
    config.label = std::move(label);
    config.url = std::move(url);
    config.title = "Test " + config.label;
    config.width = 380;
    config.height = 340;
    config.visible = visible;
    return config;
}

inline shell::Context test_context(const TestPages& pages) {
    shell::Context context;
    context.identity = {"Velmorandi Link", "1.0.0", "com.velmorandi.link.test", "velmorandi-link"};
    context.pages = pages.table();
    context.base_policy = "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self'";
    context.permitted_labels = {"main", "options", "can-monitor-8080", "can-monitor-8081"};
    return context;
}

// A command handler that records "report" and leaves every other name to `extra`.
inline shell::CommandHandlerFactory recording_commands(
    std::shared_ptr<Reports> reports, std::function<bool(shell::CommandCall&)> extra = nullptr) {
    // The factory ignores the handle and state, and every handler it makes shares the same
    // Reports.
    return [reports, extra](shell::ShellHandle&, shell::ManagedState&) -> shell::CommandHandler {
        return [reports, extra](shell::CommandCall& call) {
            if (call.name == "report") {
                // Arguments that fail strict JSON parsing are kept as a JSON string of the raw
                // text.
                auto args = common::parse_json_strict(call.args_json);
                reports->add(args ? *args : common::Json(call.args_json));
                // Answers the page's call with null so the call completes.
                call.respond("null");
                return true;
            }
            // Any other name goes to extra; with no extra, returning false marks the call as not
            // handled.
            return extra ? extra(call) : false;
        };
    };
}

struct ShellFixture {
    TempDir data;
    std::optional<std::string> base_policy;  // none: the test context's
    std::shared_ptr<Reports> reports = std::make_shared<Reports>();
    std::unique_ptr<shell::Shell> shell;

    void start(
        const TestPages& pages, std::function<bool(shell::CommandCall&)> extra = nullptr,
        std::shared_ptr<shell::Updater> updater = nullptr,
        std::function<std::expected<void, std::string>(std::string_view)> open_link = nullptr) {
        use_private_display();
        ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
        shell::Assembly assembly;
        assembly.commands = recording_commands(reports, std::move(extra));
        assembly.updater = std::move(updater);
        assembly.open_link = std::move(open_link);
        shell::Context context = test_context(pages);
        if (base_policy) context.base_policy = *base_policy;
        auto built = shell::Shell::build(std::move(assembly), std::move(context));
        // A failed build throws with the shell's error text.
        if (!built) throw std::runtime_error(built.error());
        shell = std::move(*built);
    }
    bool wait_reports(std::size_t count, int timeout_ms = 60000) {
        // Returns pump_until's result, which is whether the count was reached before the timeout.
        return shell->pump_until([&] { return reports->size() >= count; }, timeout_ms);
    }
    std::optional<common::Json> wait_report(const std::string& key, int timeout_ms = 60000) {
        // pump_until's result is dropped and find runs once more, so a timeout gives nullopt.
        shell->pump_until([&] { return reports->find(key).has_value(); }, timeout_ms);
        return reports->find(key);
    }
    // The first report after the `seen` ones that `match` accepts.
    std::optional<common::Json> report_after(std::size_t seen,
                                             const std::function<bool(const common::Json&)>& match,
                                             int timeout_ms = 60000) {
        // found persists across pump_until's calls to the predicate; scanning starts at index
        // seen, so earlier reports are skipped even when they match.
        std::optional<common::Json> found;
        shell->pump_until(
            [&] {
                const auto all = reports->all();
                for (std::size_t i = seen; i < all.size() && !found; ++i)
                    if (match(all[i])) found = all[i];
                return found.has_value();
            },
            timeout_ms);
        return found;
    }
};

}  // namespace vl::test
