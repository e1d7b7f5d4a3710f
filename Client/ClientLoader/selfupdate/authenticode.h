// The Authenticode signature of a Windows executable, judged from its own bytes: whether it signs
// exactly these bytes, and who signed it. For the Linux tool that publishes Windows launchers;
// the launchers themselves judge with the system's policy (code_signature.h).
#pragma once

#include <string>
#include <string_view>

namespace Tav::Launcher {

enum class AuthenticodeStatus {
    valid,            // the signature signs these bytes; `signer` names its signer
    notPe,            // not a well-formed PE file
    cutShort,         // a section or the certificate table runs past the end of the file
    notSigned,        // no certificate table
    unreadable,       // a certificate table that holds no Authenticode signature one can read
    weakDigest,       // a digest other than SHA-256, SHA-384 or SHA-512
    doesNotMatch,     // the signature does not sign these bytes: changed after signing
};

struct AuthenticodeCheck {
    AuthenticodeStatus status = AuthenticodeStatus::notPe;
    // The signer text when `status` is valid: the signing certificate's subject, as SignerOf
    // (code_signature.h) forms it, common name first.
    std::string signer;
};

// Judges the first signature in the certificate table of the PE file `bytes` (a WIN_CERTIFICATE
// of revision 2.0 holding a PKCS #7 SignedData over an SpcIndirectDataContent): the signer's
// signature over the authenticated attributes, their message digest over the
// SpcIndirectDataContent, and the PE image digest it carries against the digest of `bytes` (every
// byte before the certificate table except the CheckSum field and the certificate table's
// directory entry). The certificate table must end the file. The trust chain, the certificate's
// dates and its usage are not judged: that is the players' machines' part. Never throws; any
// thread.
[[nodiscard]] AuthenticodeCheck CheckAuthenticode(std::string_view bytes);

}  // namespace Tav::Launcher
