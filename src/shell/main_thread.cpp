#include "shell/main_thread.hpp"

#include <glib.h>

#include <thread>

namespace vl::shell {
namespace {

using Job = std::move_only_function<void()>;

// The process's first thread, which runs the GTK loop.
const std::thread::id kMainThread = std::this_thread::get_id();

gboolean run_job(gpointer data) {
    (*static_cast<Job*>(data))();
    return G_SOURCE_REMOVE;
}

void free_job(gpointer data) {
    delete static_cast<Job*>(data);
}

}  // namespace

void run_on_main(std::move_only_function<void()> job) {
    if (std::this_thread::get_id() == kMainThread) {
        g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_job, new Job(std::move(job)),
                                   free_job);
        return;
    }
    // Always queued from another thread: invoking would run the job right here whenever the
    // main thread is outside the loop (before it runs, between iterations, after it ends).
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, run_job, new Job(std::move(job)), free_job);
    g_source_attach(source, nullptr);
    g_source_unref(source);
}

}  // namespace vl::shell
