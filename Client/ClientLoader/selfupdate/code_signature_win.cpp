// SignerOf on Windows: the system's Authenticode policy (WinVerifyTrust) decides, and the signer
// text is the leaf certificate's subject as CertNameToStrW writes it, common name first.
#include <windows.h>

#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include <string>

#include "core/text.h"
#include "selfupdate/code_signature.h"
#include "selfupdate/held_file.h"

namespace Tav::Launcher {
namespace {

// The chain errors that only say a certificate is outside its validity period (or, having
// expired, no longer lies within its issuer's).
constexpr DWORD kTimeErrors = CERT_TRUST_IS_NOT_TIME_VALID | CERT_TRUST_IS_NOT_TIME_NESTED | CERT_TRUST_CTL_IS_NOT_TIME_VALID;

// The subject of the first signature's leaf certificate, from the state of a verification.
std::optional<std::string> SignerSubject(HANDLE state, bool acceptExpired, LONG verdict) {
    CRYPT_PROVIDER_DATA* provider = ::WTHelperProvDataFromStateData(state);
    if (provider == nullptr) return std::nullopt;
    CRYPT_PROVIDER_SGNR* signer = ::WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0);
    if (signer == nullptr || signer->csCertChain == 0 || signer->pasCertChain == nullptr ||
        signer->pasCertChain[0].pCert == nullptr) {
        return std::nullopt;
    }
    if (verdict != ERROR_SUCCESS) {
        // Only an expired certificate may pass, and only when the chain says nothing else is
        // wrong: the signature itself verified, the root is trusted.
        if (!acceptExpired || verdict != CERT_E_EXPIRED || signer->pChainContext == nullptr) return std::nullopt;
        if ((signer->pChainContext->TrustStatus.dwErrorStatus & ~kTimeErrors) != 0) return std::nullopt;
        if (signer->dwError != 0 && static_cast<LONG>(signer->dwError) != CERT_E_EXPIRED) return std::nullopt;
    }
    CERT_NAME_BLOB* subject = &signer->pasCertChain[0].pCert->pCertInfo->Subject;
    const DWORD type = CERT_X500_NAME_STR | CERT_NAME_STR_REVERSE_FLAG;
    const DWORD length = ::CertNameToStrW(X509_ASN_ENCODING, subject, type, nullptr, 0);
    if (length <= 1) return std::nullopt;
    std::wstring text(length, L'\0');
    ::CertNameToStrW(X509_ASN_ENCODING, subject, type, text.data(), length);
    text.resize(length - 1);  // the terminator
    std::string utf8 = WideToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(text.data()), text.size()));
    if (utf8.empty()) return std::nullopt;
    return utf8;
}

// `handle`, when given, is an open handle to the file at `path`, read from its start: the policy
// then judges what the handle reads, not whatever the name leads to by then.
std::optional<std::string> VerifiedSigner(const std::filesystem::path& path, bool acceptExpired,
                                          HANDLE handle = nullptr) {
    // 1. The file, and the policy's settings: no UI, no revocation check, nothing fetched.
    WINTRUST_FILE_INFO file{};
    file.cbStruct = sizeof file;
    file.pcwszFilePath = path.c_str();
    file.hFile = handle;
    file.pgKnownSubject = nullptr;
    WINTRUST_DATA data{};
    data.cbStruct = sizeof data;
    data.pPolicyCallbackData = nullptr;
    data.pSIPClientData = nullptr;
    data.dwUIChoice = WTD_UI_NONE;
    data.fdwRevocationChecks = WTD_REVOKE_NONE;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &file;
    data.dwStateAction = WTD_STATEACTION_VERIFY;
    data.hWVTStateData = nullptr;
    data.pwszURLReference = nullptr;
    data.dwProvFlags = WTD_CACHE_ONLY_URL_RETRIEVAL;
    data.dwUIContext = 0;
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;

    // 2, 3, 4. The verdict, and the signer when it is good.
    const LONG verdict = ::WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    std::optional<std::string> signer;
    if (data.hWVTStateData != nullptr) signer = SignerSubject(data.hWVTStateData, acceptExpired, verdict);

    // 5. Release the verification state, whatever the verdict.
    data.dwStateAction = WTD_STATEACTION_CLOSE;
    (void)::WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    return signer;
}

}  // namespace

std::optional<std::string> SignerOf(const std::filesystem::path& path) {
    try {
        return VerifiedSigner(path, false);
    } catch (...) {
        return std::nullopt;  // a text that cannot be held: no identity
    }
}

std::optional<std::string> RunningSignerOf(const std::filesystem::path& path) {
    try {
        return VerifiedSigner(path, true);
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<std::string> SignerOfHeld(const HeldFile& held) {
    try {
        const HANDLE handle = reinterpret_cast<HANDLE>(held.native());
        // The policy reads on from where the handle stands.
        if (!::SetFilePointerEx(handle, LARGE_INTEGER{}, nullptr, FILE_BEGIN)) return std::nullopt;
        return VerifiedSigner(held.path(), false, handle);
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace Tav::Launcher
