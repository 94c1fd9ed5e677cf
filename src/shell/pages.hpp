#pragma once
// The page files compiled into the program: each one Brotli stream, looked up by its path.
#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vl::shell {

struct PageAsset {
    std::string_view path;                  // "/index.html"
    std::span<const unsigned char> brotli;  // the file's bytes, one Brotli stream
    std::string_view script_sources;        // hash sources this page's script-src lists
};

class PageTable {
  public:
    PageTable() = default;
    explicit PageTable(std::span<const PageAsset> assets) : assets_(assets.begin(), assets.end()) {}

    // `path` may carry a query or fragment; neither is part of the key.
    const PageAsset* find(std::string_view path) const;
    std::size_t size() const { return assets_.size(); }

  private:
    std::vector<PageAsset> assets_;
};

std::expected<std::string, std::string> decompress_asset(const PageAsset& asset);
std::string_view mime_type_for(std::string_view path);
bool is_html(std::string_view path);

}  // namespace vl::shell
