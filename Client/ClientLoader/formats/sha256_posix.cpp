// The Linux layer of Sha256: OpenSSL's EVP SHA-256 stands in for BCrypt's SHA-256 provider.
#include <openssl/evp.h>

#include <algorithm>
#include <stdexcept>

#include "formats/sha256.h"

namespace Tav::Launcher {

struct Sha256::Handle {
    EVP_MD_CTX* context = nullptr;
};

namespace {

[[noreturn]] void Fail(const char* step) {
    throw std::runtime_error(std::string("SHA-256 ") + step + " failed");
}

}  // namespace

Sha256::Sha256() : handle_(new Handle) {
    handle_->context = EVP_MD_CTX_new();
    if (handle_->context == nullptr || EVP_DigestInit_ex(handle_->context, EVP_sha256(), nullptr) != 1) {
        EVP_MD_CTX_free(handle_->context);
        delete handle_;
        Fail("create");
    }
}

Sha256::~Sha256() {
    EVP_MD_CTX_free(handle_->context);
    delete handle_;
}

void Sha256::Update(std::span<const uint8_t> bytes) {
    // The Windows provider takes 32-bit lengths; feeding the same pieces here keeps both layers
    // alike (EVP itself would take any size_t).
    constexpr size_t kMaxPiece = 0xFFFFFFFFu;
    while (!bytes.empty()) {
        const size_t piece = std::min(bytes.size(), kMaxPiece);
        if (EVP_DigestUpdate(handle_->context, bytes.data(), piece) != 1) {
            Fail("update");
        }
        bytes = bytes.subspan(piece);
    }
}

std::string Sha256::Finish() {
    uint8_t digest[32];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(handle_->context, digest, &length) != 1 || length != sizeof digest) {
        Fail("finish");
    }
    return DigestToHex(std::span<const uint8_t, 32>(digest));
}

}  // namespace Tav::Launcher
