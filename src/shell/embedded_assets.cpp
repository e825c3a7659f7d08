#include "shell/embedded_assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <cstdint>

namespace koru::shell {

std::optional<AssetContent> find_asset(std::string_view path) { return EmbeddedAssets::linked().get(path); }

std::optional<AssetContent> EmbeddedAssets::get(std::string_view path) const {
    const auto it = std::lower_bound(table_.begin(), table_.end(), path,
                                     [](const EmbeddedAsset& a, std::string_view p) { return a.key < p; });
    if (it == table_.end() || it->key != path) return std::nullopt;

    AssetContent content;
    content.content_type = it->content_type;
    content.body.resize(it->plain_size);
    std::size_t decoded = it->plain_size;
    const BrotliDecoderResult result =
        BrotliDecoderDecompress(it->body_size, it->body, &decoded, reinterpret_cast<std::uint8_t*>(content.body.data()));
    // The bodies are made by our own build from these exact sizes; a mismatch is a
    // broken build, which is answered like a missing file rather than a short page.
    if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != it->plain_size) return std::nullopt;
    return content;
}

std::vector<std::string> EmbeddedAssets::script_hashes(std::string_view) const {
    // Every page gets the same list; no page has hashes of its own.
    return {script_hashes_.begin(), script_hashes_.end()};
}

}  // namespace koru::shell
