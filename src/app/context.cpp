/*
 * Assembles the shell's startup context from the build configuration: the product identity, a
 * single main window filled in field by field from the MainWindow settings, the embedded page
 * table, the base policy, the permitted labels and the default window icon. The result is returned
 * by value and nothing here keeps a reference to it.
 */
#include "app/context.hpp"

#include "app/embedded.hpp"
#include "app_config.hpp"

namespace vl::app {

shell::Context build_context() {
    using Main = config::MainWindow;
    shell::Context context;
    context.identity = {std::string(config::kProductName), std::string(config::kVersion),
                        std::string(config::kAppIdentifier), std::string(config::kPackageName)};
    shell::WindowConfig main;
    main.label = Main::label;
    main.url = Main::page;
    main.title = config::kProductName;
    main.width = Main::width;
    main.height = Main::height;
    main.min_size = std::pair{Main::min_width, Main::min_height};
    main.resizable = Main::resizable;
    main.center = Main::centred;
    main.visible = Main::visible;
    main.decorations = Main::decorations;
    main.background = Main::background;
    // The main window is the only window added here; it is moved in, so `main` is not used after
    // this line.
    context.windows.push_back(std::move(main));
    context.pages = shell::PageTable(embedded_pages());
    context.base_policy = config::kBasePolicy;
    for (auto label : config::kPermittedLabels)
        context.permitted_labels.emplace(label);
    context.default_icon_rgba = default_window_icon_rgba();
    // The size comes from configuration, separately from the embedded pixel data that goes with
    // it.
    context.default_icon_size = config::kDefaultIconSize;
    return context;
}

}  // namespace vl::app
