// Sha256 on Windows: BCrypt's built-in SHA-256 provider, through its algorithm pseudo-handle, so
// that no provider is opened and the hash object's memory is BCrypt's own.
#include <windows.h>

#include <bcrypt.h>

#include <algorithm>
#include <stdexcept>
#include <string>

#include "formats/sha256.h"

// Older MinGW-w64 headers lack the pseudo-handles; the value is the documented one.
#ifndef BCRYPT_SHA256_ALG_HANDLE
#define BCRYPT_SHA256_ALG_HANDLE (reinterpret_cast<BCRYPT_ALG_HANDLE>(static_cast<ULONG_PTR>(0x00000041)))
#endif

namespace Tav::Launcher {

struct Sha256::Handle {
    BCRYPT_HASH_HANDLE hash = nullptr;
};

namespace {

[[noreturn]] void Fail(const char* step) {
    throw std::runtime_error(std::string("SHA-256 ") + step + " failed");
}

// An NTSTATUS fails when it is negative.
bool Failed(NTSTATUS status) {
    return status < 0;
}

}  // namespace

Sha256::Sha256() : handle_(new Handle) {
    if (Failed(::BCryptCreateHash(BCRYPT_SHA256_ALG_HANDLE, &handle_->hash, nullptr, 0, nullptr, 0, 0))) {
        delete handle_;
        Fail("create");
    }
}

Sha256::~Sha256() {
    ::BCryptDestroyHash(handle_->hash);
    delete handle_;
}

void Sha256::Update(std::span<const uint8_t> bytes) {
    // The provider takes 32-bit lengths.
    constexpr size_t kMaxPiece = 0xFFFFFFFFu;
    while (!bytes.empty()) {
        const size_t piece = std::min(bytes.size(), kMaxPiece);
        // BCryptHashData only reads the input; its parameter is not const in the headers.
        if (Failed(::BCryptHashData(handle_->hash, const_cast<PUCHAR>(bytes.data()), static_cast<ULONG>(piece), 0))) {
            Fail("update");
        }
        bytes = bytes.subspan(piece);
    }
}

std::string Sha256::Finish() {
    uint8_t digest[32];
    if (Failed(::BCryptFinishHash(handle_->hash, digest, sizeof digest, 0))) {
        Fail("finish");
    }
    return DigestToHex(std::span<const uint8_t, 32>(digest));
}

}  // namespace Tav::Launcher
