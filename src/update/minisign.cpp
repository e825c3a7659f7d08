/*
 * Checks a file against a minisign signature using OpenSSL. The configured key and the signature
 * text are each Base64-decoded and split into lines, and their binary fields are cut out at fixed
 * offsets. verify_minisign then runs two Ed25519 checks through ed25519_verify: the first ties the
 * trusted comment to the signature, and the second covers the file's bytes or their BLAKE2b-512
 * hash as read by signed_message. Nothing is shared between calls, and every parse or check
 * failure ends in the same error text.
 */
#include "update/minisign.h"

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace koru::update {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Strict standard Base64: whole groups of four, padding only at the end.
std::optional<Bytes> base64_decode(std::string_view text) {
    // Maps one character to its six-bit value, or -1 for anything outside the standard alphabet,
    // so '-', '_' and whitespace are refused.
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    // An empty text, or one whose length is not a multiple of four, is refused before any group is
    // decoded.
    if (text.empty() || text.size() % 4 != 0) return std::nullopt;
    Bytes out;
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = text[i + k];
            // '=' counts as padding only in the last group and only in its third or fourth place;
            // any other '=' reaches value() and is refused.
            if (c == '=' && last && k >= 2) {
                v[k] = 0;
                ++pad;
                continue;
            }
            // Once padding has begun, every later character must also be '=', so a group such as
            // "QQ=A" fails here.
            if (pad > 0) return std::nullopt;  // data after padding
            v[k] = value(c);
            if (v[k] < 0) return std::nullopt;
        }
        // Four six-bit values make 24 bits; one '=' keeps two bytes of the group and two '=' keep
        // one.
        const std::uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
        out.push_back(static_cast<std::uint8_t>(n >> 16));
        if (pad < 2) out.push_back(static_cast<std::uint8_t>(n >> 8));
        if (pad < 1) out.push_back(static_cast<std::uint8_t>(n));
    }
    return out;
}

// Drops one trailing '\r' per line, and a final newline adds no empty line. "a\n\n" gives "a" and
// one empty line.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

struct PublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
};

// The key decodes to a two-line text. Its second line decodes to 42 bytes: the two-byte "Ed" tag,
// an 8-byte key id and the 32-byte key. Any extra line, even an empty one, breaks the count of
// two.
std::optional<PublicKey> parse_public_key(std::string_view pubkey_base64) {
    auto file = base64_decode(pubkey_base64);
    if (!file) return std::nullopt;
    const std::string text(file->begin(), file->end());
    const auto lines = lines_of(text);
    if (lines.size() != 2 || !lines[0].starts_with(kUntrusted)) return std::nullopt;
    auto raw = base64_decode(lines[1]);
    if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd') return std::nullopt;
    PublicKey pk;
    std::copy(raw->begin() + 2, raw->begin() + 10, pk.key_id.begin());
    std::copy(raw->begin() + 10, raw->end(), pk.key.begin());
    return pk;
}

struct Signature {
    bool prehashed = false;
    std::array<std::uint8_t, 8> key_id{};
    Bytes signature;         // 64 bytes
    std::string trusted_comment;
    Bytes global_signature;  // 64 bytes
};

// Four lines: the untrusted comment; a 74-byte line made of a 2-byte tag, an 8-byte key id and a
// 64-byte signature; the trusted comment; and the 64-byte global signature.
std::optional<Signature> parse_signature(std::string_view text) {
    auto lines = lines_of(text);
    // Editors and copy-and-paste add empty lines at the end; they carry nothing.
    while (lines.size() > 4 && lines.back().empty()) lines.pop_back();
    if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
        return std::nullopt;
    auto raw = base64_decode(lines[1]);
    auto global = base64_decode(lines[3]);
    if (!raw || raw->size() != 74 || !global || global->size() != 64) return std::nullopt;
    Signature s;
    if ((*raw)[0] != 'E') return std::nullopt;
    // The second tag byte chooses what the file signature covers: "Ed" the raw file, "ED" its
    // BLAKE2b-512 hash.
    if ((*raw)[1] == 'd')
        s.prehashed = false;
    else if ((*raw)[1] == 'D')
        s.prehashed = true;
    else
        return std::nullopt;
    std::copy(raw->begin() + 2, raw->begin() + 10, s.key_id.begin());
    s.signature.assign(raw->begin() + 10, raw->end());
    // Everything after the prefix is kept byte for byte, because the global signature is checked
    // over exactly these bytes.
    s.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
    s.global_signature = std::move(*global);
    return s;
}

struct KeyDeleter {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxDeleter {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Ed25519 signs the whole message with no separate digest, hence the null digest in the init call.
// A signature that is not 64 bytes fails before OpenSSL is asked.
bool ed25519_verify(const PublicKey& pk, const Bytes& signature, const std::uint8_t* message, std::size_t size) {
    std::unique_ptr<EVP_PKEY, KeyDeleter> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pk.key.data(), pk.key.size()));
    std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
    if (!key || !ctx || signature.size() != 64) return false;
    if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
    return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message, size) == 1;
}

// The bytes the file signature covers: the whole file, or its BLAKE2b-512 hash.
std::optional<Bytes> signed_message(const std::filesystem::path& file, bool prehashed) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::vector<char> buffer(1 << 16);
    // Without prehashing, the whole file is gathered in memory in 64 KiB chunks; with prehashing,
    // the same chunks feed the digest instead.
    if (!prehashed) {
        Bytes all;
        while (in) {
            in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
            all.insert(all.end(), buffer.data(), buffer.data() + in.gcount());
        }
        // The loop stops at end of file and on errors alike, and only bad() tells a read error
        // apart, so a failed read never yields a short message.
        if (in.bad()) return std::nullopt;
        return all;
    }
    std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_blake2b512(), nullptr) != 1) return std::nullopt;
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        if (in.gcount() > 0 && EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(in.gcount())) != 1)
            return std::nullopt;
    }
    if (in.bad()) return std::nullopt;
    Bytes digest(EVP_MAX_MD_SIZE);
    unsigned int size = 0;
    // The digest must be exactly 64 bytes; the EVP_MAX_MD_SIZE buffer is then trimmed to that.
    if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &size) != 1 || size != 64) return std::nullopt;
    digest.resize(size);
    return digest;
}

}  // namespace

Result<std::string> verify_minisign(const std::filesystem::path& file, std::string_view signature_text,
                                    std::string_view pubkey_base64) {
    // One error value serves every exit, so a malformed key, a mismatched key id and a bad
    // signature look the same to the caller.
    const UserError failed = Err(std::string(kSignatureFailed));
    auto pk = parse_public_key(pubkey_base64);
    auto sig = parse_signature(signature_text);
    if (!pk || !sig || pk->key_id != sig->key_id) return failed;

    // The global signature first: it ties the trusted comment to this signature.
    Bytes global_message = sig->signature;
    // The global message is the 64 signature bytes followed directly by the trusted comment text,
    // with no separator.
    global_message.insert(global_message.end(), sig->trusted_comment.begin(), sig->trusted_comment.end());
    if (!ed25519_verify(*pk, sig->global_signature, global_message.data(), global_message.size())) return failed;

    auto message = signed_message(file, sig->prehashed);
    if (!message || !ed25519_verify(*pk, sig->signature, message->data(), message->size())) return failed;
    // The comment is handed back only after both signatures hold, for the caller to compare with
    // what it expects.
    return std::move(sig->trusted_comment);
}

}  // namespace koru::update
