/*
 * Checks a WinHTTP server certificate against the compiled-in roots only. On first use it builds
 * an in-memory store of those roots and a chain engine whose only trusted roots are that store;
 * both are kept for the process's lifetime. A check builds the chain for server authentication
 * with that engine and refuses on any trust error. It also refuses when the top of the chain is
 * not in the store or the SSL policy rejects the host. A load failure is kept and returned by
 * every check.
 */
#include "net/win32/built_in_roots.hpp"

#include <wincrypt.h>

#include <cstddef>
#include <memory>
#include <vector>

#include "net/trusted_roots.hpp"
#include "platform/os_error.hpp"
#include "platform/win32/wide.hpp"

namespace vl::net::win32 {

// Codes in the WinHTTP range have their messages in winhttp.dll, not in the system table, so
// FormatMessageW is pointed at that module.
std::string winhttp_error_text(DWORD code) {
    if (code >= WINHTTP_ERROR_BASE && code <= WINHTTP_ERROR_LAST) {
        wchar_t* buffer = nullptr;
        DWORD length =
            ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE |
                                 FORMAT_MESSAGE_IGNORE_INSERTS,
                             ::GetModuleHandleW(L"winhttp.dll"), code, 0,
                             reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
        // When FormatMessageW fails, length is 0 and the text falls back to "WinHTTP error".
        std::wstring message(buffer ? buffer : L"", length);
        if (buffer) ::LocalFree(buffer);
        while (!message.empty() && (message.back() == L'\r' || message.back() == L'\n'))
            message.pop_back();
        return (message.empty() ? std::string("WinHTTP error")
                                : platform::win32::to_utf8(message)) +
               " (os error " + std::to_string(code) + ")";
    }
    return platform::os_error_text(static_cast<int>(code));
}

namespace {

// The built-in roots as an in-memory store and a chain engine that builds chains to those
// roots alone; made once, kept for the life of the process.
struct TrustedRoots {
    HCERTSTORE store = nullptr;
    HCERTCHAINENGINE engine = nullptr;
    std::string error;
};

TrustedRoots load_trusted_roots() {
    TrustedRoots roots;
    roots.store =
        ::CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr);
    // The engine stays null, so every check returns this text.
    if (!roots.store) {
        roots.error = "cannot create the root store: " + winhttp_error_text(::GetLastError());
        return roots;
    }
    constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
    constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
    std::string_view pem = trusted_roots_pem();
    int added = 0;
    for (std::size_t at = pem.find(kBegin); at != std::string_view::npos;
         at = pem.find(kBegin, at)) {
        // The block keeps its BEGIN and END lines, because CRYPT_STRING_BASE64HEADER expects them.
        std::size_t end = pem.find(kEnd, at);
        if (end == std::string_view::npos) break;
        end += kEnd.size();
        std::string_view block = pem.substr(at, end - at);
        at = end;
        DWORD size = 0;
        // The first call, without a buffer, only reports the size. A block that cannot be decoded
        // is skipped and the loop goes on to the next.
        if (!::CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()),
                                    CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr))
            continue;
        std::vector<BYTE> der(size);
        if (!::CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()),
                                    CRYPT_STRING_BASE64HEADER, der.data(), &size, nullptr, nullptr))
            continue;
        // With CERT_STORE_ADD_USE_EXISTING, a root that appears twice ends up once in the store.
        if (::CertAddEncodedCertificateToStore(roots.store, X509_ASN_ENCODING, der.data(), size,
                                               CERT_STORE_ADD_USE_EXISTING, nullptr))
            ++added;
    }
    // If no root was read there would be nothing to trust, so no engine is made.
    if (added == 0) {
        roots.error = "no built-in root certificate could be read";
        return roots;
    }
    CERT_CHAIN_ENGINE_CONFIG config{};
    // Wine's crypt32 takes only the Windows 7 size of the structure; Windows takes both.
    config.cbSize = offsetof(CERT_CHAIN_ENGINE_CONFIG, dwExclusiveFlags);
    // The engine trusts only chains that end at a root in this store, not those ending in the
    // system's root store.
    config.hExclusiveRoot = roots.store;
    if (!::CertCreateCertificateChainEngine(&config, &roots.engine)) {
        roots.engine = nullptr;
        roots.error = "cannot create the chain engine: " + winhttp_error_text(::GetLastError());
    }
    return roots;
}

const TrustedRoots& trusted_roots() {
    // The initialisation of a function-local static runs once, even with several threads. A failed
    // load is therefore cached and never retried.
    static const TrustedRoots roots = load_trusted_roots();
    return roots;
}

}  // namespace

// Loads the roots now, rather than during the first check.
void load_built_in_roots() {
    (void)trusted_roots();
}

// Whether the server's certificate leads to one of the built-in roots and names `host`.
// WinHTTP was told to accept any certificate; this is the only check.
std::optional<std::string> check_built_in_roots(HINTERNET request, const std::wstring& host) {
    const TrustedRoots& roots = trusted_roots();
    if (!roots.engine) return roots.error;
    PCCERT_CONTEXT leaf = nullptr;
    DWORD size = sizeof leaf;
    if (!::WinHttpQueryOption(request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &leaf, &size) || !leaf)
        return "no server certificate: " + winhttp_error_text(::GetLastError());
    std::unique_ptr<const CERT_CONTEXT, decltype(&::CertFreeCertificateContext)> leaf_guard(
        leaf, ::CertFreeCertificateContext);

    // A certificate not valid for server authentication leaves a trust error in the chain.
    LPSTR server_auth[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
    para.RequestedUsage.Usage.cUsageIdentifier = 1;
    para.RequestedUsage.Usage.rgpszUsageIdentifier = server_auth;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    // The leaf's own store supplies the intermediates the server sent. CERT_CHAIN_DISABLE_AIA
    // keeps the engine from fetching missing intermediates over the network.
    if (!::CertGetCertificateChain(roots.engine, leaf, nullptr, leaf->hCertStore, &para,
                                   CERT_CHAIN_DISABLE_AIA, nullptr, &chain))
        return "cannot build the certificate chain: " + winhttp_error_text(::GetLastError());
    std::unique_ptr<const CERT_CHAIN_CONTEXT, decltype(&::CertFreeCertificateChain)> chain_guard(
        chain, ::CertFreeCertificateChain);

    if (chain->TrustStatus.dwErrorStatus != CERT_TRUST_NO_ERROR)
        return "certificate chain not trusted (trust error " +
               std::to_string(chain->TrustStatus.dwErrorStatus) + ")";
    // The SSL policy of some systems passes a partial chain: the chain must end at a root of
    // ours.
    if (chain->cChain == 0 || chain->rgpChain[0]->cElement == 0)
        return std::string("empty certificate chain");
    const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
    // The last element of the first simple chain is the certificate the chain ends at.
    PCCERT_CONTEXT top = simple->rgpElement[simple->cElement - 1]->pCertContext;
    // Only the presence of the match matters, so its context is freed at once.
    PCCERT_CONTEXT match = ::CertFindCertificateInStore(roots.store, X509_ASN_ENCODING, 0,
                                                        CERT_FIND_EXISTING, top, nullptr);
    if (!match) return std::string("certificate chain does not end at a built-in root");
    ::CertFreeCertificateContext(match);

    SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
    ssl.cbSize = sizeof ssl;
    ssl.dwAuthType = AUTHTYPE_SERVER;
    ssl.pwszServerName = const_cast<wchar_t*>(host.c_str());
    CERT_CHAIN_POLICY_PARA policy{};
    policy.cbSize = sizeof policy;
    policy.pvExtraPolicyPara = &ssl;
    CERT_CHAIN_POLICY_STATUS status{};
    status.cbSize = sizeof status;
    // A false return means the policy check could not run. A refusal, such as a host name the
    // certificate does not carry, arrives in status.dwError instead.
    if (!::CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &status))
        return "cannot check the certificate: " + winhttp_error_text(::GetLastError());
    if (status.dwError != 0)
        return "certificate refused for " + platform::win32::to_utf8(host) + ": " +
               winhttp_error_text(status.dwError);
    return std::nullopt;
}

}  // namespace vl::net::win32
