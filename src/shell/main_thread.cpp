#include "shell/main_thread.hpp"

#include <glib.h>

namespace vl::shell {
namespace {

using Job = std::move_only_function<void()>;

gboolean run_job(gpointer data) {
    (*static_cast<Job*>(data))();
    return G_SOURCE_REMOVE;
}

void free_job(gpointer data) {
    delete static_cast<Job*>(data);
}

}  // namespace

void run_on_main(std::move_only_function<void()> job) {
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_job, new Job(std::move(job)),
                               free_job);
}

}  // namespace vl::shell
