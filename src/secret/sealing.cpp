/*
 * Seals and opens secrets with OpenSSL's AES-256-GCM in one buffer laid out as version byte,
 * nonce, ciphertext and tag. Both directions feed the version byte to the cipher as authenticated
 * data, so altering it fails the tag check. Each call's cipher context is freed by a unique_ptr on
 * every return, and plaintext is capped at kMaxPlainSize so lengths fit OpenSSL's int parameters.
 */
#include "secret/sealing.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

namespace koru {
namespace {

// Large enough for any API key, small enough for OpenSSL's int lengths.
constexpr std::size_t kMaxPlainSize = 1 << 20;

struct CipherContextFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* bytes_of(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

}  // namespace

Result<std::string> seal_with_key(const SecretKey& key, std::string_view plain) {
    if (plain.size() > kMaxPlainSize) return Err("封印する値が大きすぎます");
    // GCM output is as long as its input, so every offset is known up front: a 5-byte plaintext
    // gives 1 + 12 + 5 + 16 = 34 bytes.
    std::string blob(1 + kSealNonceSize + plain.size() + kSealTagSize, '\0');
    unsigned char* out = bytes_of(blob);
    out[0] = kSealVersion;
    unsigned char* nonce = out + 1;
    unsigned char* body = nonce + kSealNonceSize;
    unsigned char* tag = body + plain.size();
    if (RAND_bytes(nonce, static_cast<int>(kSealNonceSize)) != 1) return Err("乱数を取得できません");

    CipherContext ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    // The nonce length is set between choosing the cipher and giving key and nonce; the
    // null-output update of one byte feeds the version byte as authenticated data only.
    const bool ok = ctx &&
                    EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
                    EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kSealNonceSize, nullptr) == 1 &&
                    EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce) == 1 &&
                    EVP_EncryptUpdate(ctx.get(), nullptr, &len, out, 1) == 1 &&
                    EVP_EncryptUpdate(ctx.get(), body, &len, bytes_of(plain), static_cast<int>(plain.size())) == 1 &&
                    EVP_EncryptFinal_ex(ctx.get(), body + len, &len) == 1 &&
                    EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kSealTagSize, tag) == 1;
    // The blob may already hold a nonce and partial ciphertext, so it is cleansed before the error
    // is returned.
    if (!ok) {
        OPENSSL_cleanse(blob.data(), blob.size());
        return Err("AES-256-GCM の暗号化に失敗");
    }
    return blob;
}

Result<std::string> open_with_key(const SecretKey& key, std::string_view blob) {
    // A 29-byte blob is the shortest accepted and holds an empty plaintext; this check keeps the
    // subtraction below from wrapping.
    if (blob.size() < 1 + kSealNonceSize + kSealTagSize) return Err("封印データが短すぎます");
    if (static_cast<unsigned char>(blob[0]) != kSealVersion) return Err("封印データの形式が不明です");
    const std::size_t body_size = blob.size() - 1 - kSealNonceSize - kSealTagSize;
    if (body_size > kMaxPlainSize) return Err("封印データが大きすぎます");
    const unsigned char* in = bytes_of(blob);
    const unsigned char* nonce = in + 1;
    const unsigned char* body = nonce + kSealNonceSize;
    // OpenSSL takes the expected tag through a non-const pointer; it only reads it.
    std::string tag(blob.substr(blob.size() - kSealTagSize));

    std::string plain(body_size, '\0');
    CipherContext ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    // Mirrors the sealing steps; the expected tag is set before DecryptFinal, the call that fails
    // on a wrong key or any altered byte.
    const bool ok = ctx &&
                    EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
                    EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kSealNonceSize, nullptr) == 1 &&
                    EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce) == 1 &&
                    EVP_DecryptUpdate(ctx.get(), nullptr, &len, in, 1) == 1 &&
                    EVP_DecryptUpdate(ctx.get(), bytes_of(plain), &len, body, static_cast<int>(body_size)) == 1 &&
                    EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kSealTagSize, tag.data()) == 1 &&
                    EVP_DecryptFinal_ex(ctx.get(), bytes_of(plain) + len, &len) == 1;
    if (!ok) {
        // Nothing of an unauthenticated plaintext leaves this function.
        wipe(plain);
        return Err("封印データを開けません（鍵が違うか、改変されています）");
    }
    return plain;
}

}  // namespace koru
