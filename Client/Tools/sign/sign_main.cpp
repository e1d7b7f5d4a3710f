// tav-sign --cert PEM --key PEM [--chain PEM] FILE
//
// Signs the launcher executable FILE in place: appends (or replaces) its signature block, a
// detached CMS SignedData with SHA-256 over the rest of the file that carries the certificate
// and the chain. Prints the signer text when the signature verifies against this machine's trust
// store. Exit codes: 0 signed, 1 failed, 2 wrong arguments.
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "core/text.h"
#include "selfupdate/code_signature.h"
#include "selfupdate/signature_block.h"

namespace {

constexpr const char* kUsage =
    "usage: tav-sign --cert PEM --key PEM [--chain PEM] FILE\n"
    "  Signs FILE with the certificate and its key; --chain adds intermediate certificates.\n";

int Usage(const std::string& problem) {
    std::fprintf(stderr, "tav-sign: %s\n%s", problem.c_str(), kUsage);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace Tav::Launcher;
    std::optional<std::filesystem::path> certificate, key, chain, file;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        std::optional<std::filesystem::path>* target = arg == "--cert"    ? &certificate
                                                       : arg == "--key"   ? &key
                                                       : arg == "--chain" ? &chain
                                                                          : nullptr;
        if (target != nullptr) {
            if (i + 1 >= argc) return Usage(std::string(arg) + " needs a value");
            if (*target) return Usage(std::string(arg) + " given twice");
            *target = std::filesystem::path(argv[++i]);
        } else if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (arg.starts_with("--")) {
            return Usage("unknown option " + std::string(arg));
        } else if (file) {
            return Usage("expected one FILE");
        } else {
            file = std::filesystem::path(std::string(arg));
        }
    }
    if (!certificate || !key || !file) return Usage("--cert, --key and FILE are required");
    try {
        SignFile(*file, *certificate, *key, chain);
        if (const std::optional<std::string> signer = SignerOf(*file)) {
            std::printf("signed %s: %s\n", PathForMessage(*file).c_str(), signer->c_str());
        } else {
            std::printf("signed %s; the signature does not verify against this machine's trust store\n",
                        PathForMessage(*file).c_str());
        }
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "tav-sign: %s\n", error.what());
        return 1;
    }
}
