#pragma once
// The pages' self-update operations over the self-update service with the built-in endpoint
// and key.
#include <filesystem>
#include <memory>

#include "shell/updater.hpp"

namespace vl::app {

std::shared_ptr<shell::Updater> make_self_updater(std::filesystem::path download_dir);

}  // namespace vl::app
