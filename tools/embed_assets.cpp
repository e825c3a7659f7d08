// Build tool: compresses the built web UI (ui/dist) with Brotli into a C++ source file
// holding the constant asset table that the desktop shell serves its pages from, and
// the content hashes of its scripts. Run by the build (a CMake custom command), never
// by the program itself.
//
// Usage: koru_embed_assets OUTPUT.cpp DIST_DIR FILE...
// Each FILE lies under DIST_DIR; its key is its path below DIST_DIR with a leading "/".
#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Entry {
    std::string key;
    std::string content_type;
    std::string plain;
    std::string compressed;
};

std::string content_type_for(const std::filesystem::path& file) {
    static const std::pair<const char*, const char*> kTypes[] = {
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".png", "image/png"},
        {".svg", "image/svg+xml"},
        {".ico", "image/x-icon"},
        {".jpg", "image/jpeg"},
        {".webp", "image/webp"},
        {".woff2", "font/woff2"},
        {".wav", "audio/wav"},
        {".txt", "text/plain; charset=utf-8"},
    };
    const std::string ext = file.extension().string();
    for (const auto& [e, type] : kTypes)
        if (ext == e) return type;
    return "application/octet-stream";
}

bool read_whole(const std::filesystem::path& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

bool compress(const std::string& plain, std::string& out) {
    std::size_t size = BrotliEncoderMaxCompressedSize(plain.size());
    if (size == 0) size = plain.size() + 1024;
    out.resize(size);
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
                               reinterpret_cast<const std::uint8_t*>(plain.data()), &size,
                               reinterpret_cast<std::uint8_t*>(out.data())))
        return false;
    out.resize(size);
    return true;
}

// "'sha256-" + Base64 of the SHA-256 digest of `content` + "'": a script's entry in a
// content-security policy's script list.
bool script_hash(const std::string& content, std::string& out) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_size = 0;
    if (EVP_Digest(content.data(), content.size(), digest, &digest_size, EVP_sha256(), nullptr) != 1) return false;
    unsigned char base64[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
    const int length = EVP_EncodeBlock(base64, digest, static_cast<int>(digest_size));
    out = "'sha256-" + std::string(reinterpret_cast<const char*>(base64), static_cast<std::size_t>(length)) + "'";
    return true;
}

// A C++ string literal for a key or type that holds no quote, backslash or control byte.
bool plain_literal(const std::string& text) {
    return std::none_of(text.begin(), text.end(), [](char c) {
        return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20;
    });
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s OUTPUT.cpp DIST_DIR FILE...\n", argv[0]);
        return 2;
    }
    const std::filesystem::path output = argv[1];
    const std::filesystem::path dist = std::filesystem::weakly_canonical(argv[2]);

    std::vector<Entry> entries;
    for (int i = 3; i < argc; ++i) {
        const std::filesystem::path file = std::filesystem::weakly_canonical(argv[i]);
        const std::filesystem::path rel = file.lexically_relative(dist);
        if (rel.empty() || *rel.begin() == "..") {
            std::fprintf(stderr, "embed_assets: %s is not under %s\n", argv[i], dist.c_str());
            return 1;
        }
        Entry entry;
        entry.key = "/";
        entry.key += rel.generic_string();
        entry.content_type = content_type_for(file);
        if (!plain_literal(entry.key)) {
            std::fprintf(stderr, "embed_assets: unusable file name %s\n", entry.key.c_str());
            return 1;
        }
        if (!read_whole(file, entry.plain)) {
            std::fprintf(stderr, "embed_assets: cannot read %s\n", argv[i]);
            return 1;
        }
        if (!compress(entry.plain, entry.compressed)) {
            std::fprintf(stderr, "embed_assets: cannot compress %s\n", argv[i]);
            return 1;
        }
        entries.push_back(std::move(entry));
    }
    // Sorted by key: the shell looks paths up by binary search.
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
    for (std::size_t i = 1; i < entries.size(); ++i) {
        if (entries[i].key == entries[i - 1].key) {
            std::fprintf(stderr, "embed_assets: %s given twice\n", entries[i].key.c_str());
            return 1;
        }
    }

    // The scripts' hashes, in key order: the built UI's own scripts (its main script
    // and the modules that one loads on demand), which a content-security policy would
    // list as the scripts every page may run. No policy is configured, so they are
    // kept for the assets' script-hash query only.
    std::vector<std::string> hashes;
    for (const Entry& entry : entries) {
        if (!entry.key.ends_with(".js")) continue;
        std::string hash;
        if (!script_hash(entry.plain, hash)) {
            std::fprintf(stderr, "embed_assets: cannot hash %s\n", entry.key.c_str());
            return 1;
        }
        hashes.push_back(std::move(hash));
    }

    std::ostringstream src;
    src << "// Generated by tools/embed_assets.cpp from the built web UI. Do not edit.\n"
        << "#include \"shell/embedded_assets.h\"\n\nnamespace koru::shell {\nnamespace {\n";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        src << "const unsigned char kBody" << i << "[] = {";
        const std::string& body = entries[i].compressed;
        for (std::size_t j = 0; j < body.size(); ++j) {
            if (j % 24 == 0) src << "\n";
            src << static_cast<unsigned>(static_cast<unsigned char>(body[j])) << ",";
        }
        src << "\n};\n";
    }
    src << "const EmbeddedAsset kTable[] = {\n";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        src << "    {\"" << entries[i].key << "\", \"" << entries[i].content_type << "\", kBody" << i
            << ", sizeof kBody" << i << ", " << entries[i].plain.size() << "u},\n";
    }
    if (entries.empty()) src << "    {\"\", \"\", nullptr, 0, 0},\n";
    src << "};\n}  // namespace\n\n"
        << "std::span<const EmbeddedAsset> embedded_asset_table() {\n"
        << "    return std::span<const EmbeddedAsset>(kTable, " << entries.size() << ");\n}\n\n";
    src << "namespace {\nconst char* const kScriptHashes[] = {\n";
    for (const std::string& hash : hashes) src << "    \"" << hash << "\",\n";
    if (hashes.empty()) src << "    nullptr,\n";
    src << "};\n}  // namespace\n\n"
        << "std::span<const char* const> embedded_script_hashes() {\n"
        << "    return std::span<const char* const>(kScriptHashes, " << hashes.size() << ");\n}\n\n"
        << "}  // namespace koru::shell\n";

    const std::filesystem::path tmp = output.string() + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << src.str();
        if (!out) {
            std::fprintf(stderr, "embed_assets: cannot write %s\n", tmp.c_str());
            return 1;
        }
    }
    std::error_code ec;
    std::filesystem::rename(tmp, output, ec);
    if (ec) {
        std::fprintf(stderr, "embed_assets: cannot write %s: %s\n", output.c_str(), ec.message().c_str());
        return 1;
    }
    return 0;
}
