/*
 * Finds and unpacks the page files compiled into the program. PageTable::find matches a request
 * path against the stored asset paths, decompress_asset turns the matched asset's Brotli stream
 * into its text, and mime_type_for and is_html choose the response type from the path's ending.
 */
#include "shell/pages.hpp"

#include <brotli/decode.h>

namespace vl::shell {
namespace {

// The size test comes first so substr never starts past the end; an empty suffix always matches.
bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

// A linear scan in which the first asset with an equal path wins. "/index.html?x#y" is cut to
// "/index.html"; with neither mark present, find_first_of gives npos and the whole path stays.
const PageAsset* PageTable::find(std::string_view path) const {
    path = path.substr(0, path.find_first_of("?#"));
    for (const auto& asset : assets_)
        if (asset.path == path) return &asset;
    return nullptr;
}

// The output grows by 64 KiB on each round while the decoder asks for more room, and each round
// trims the unused tail: a 150 KiB page takes three rounds, 64, 128, then 192 trimmed to 150.
std::expected<std::string, std::string> decompress_asset(const PageAsset& asset) {
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!state) return std::unexpected(std::string("out of memory"));
    std::string out;
    const std::uint8_t* next_in = asset.brotli.data();
    std::size_t avail_in = asset.brotli.size();
    BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        const std::size_t used = out.size();
        out.resize(used + std::size_t{64} * 1024);
        std::uint8_t* next_out = reinterpret_cast<std::uint8_t*>(out.data()) + used;
        std::size_t avail_out = out.size() - used;
        result = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out,
                                               nullptr);
        out.resize(out.size() - avail_out);
    }
    BrotliDecoderDestroyInstance(state);
    // A truncated stream leaves the loop as NEEDS_MORE_INPUT and fails here; so do bytes left over
    // after the stream's end.
    if (result != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0)
        return std::unexpected("corrupt page asset " + std::string(asset.path));
    return out;
}

// Matching is by exact, case-sensitive suffix, HTML first: "page.HTML" is served as
// application/octet-stream.
std::string_view mime_type_for(std::string_view path) {
    if (is_html(path)) return "text/html; charset=utf-8";
    if (ends_with(path, ".js")) return "text/javascript; charset=utf-8";
    if (ends_with(path, ".css")) return "text/css; charset=utf-8";
    if (ends_with(path, ".png")) return "image/png";
    if (ends_with(path, ".svg")) return "image/svg+xml";
    return "application/octet-stream";
}

bool is_html(std::string_view path) {
    return ends_with(path, ".html") || ends_with(path, ".htm");
}

}  // namespace vl::shell
