/*
 * Checks the pieces that build a page's content security policy: hashing exact script bytes into a
 * quoted 'sha256-' source, finding the texts of inline scripts in HTML, adding hash sources and a
 * style nonce to a base policy, and making and filling a nonce for each serve.
 */
#include "shell/csp.hpp"

#include <gtest/gtest.h>

using vl::shell::content_security_policy;
using vl::shell::inline_script_texts;
using vl::shell::sha256_hash_source;

TEST(Csp, HashSourceIsBase64OfTheSha256OfTheExactBytes) {
    EXPECT_EQ(sha256_hash_source(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
    EXPECT_EQ(sha256_hash_source("abc"), "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
    // A trailing newline changes the hash, so the bytes are hashed as given, with no trimming.
    EXPECT_NE(sha256_hash_source("abc\n"), sha256_hash_source("abc"));
}

TEST(Csp, InlineScriptTextsSkipScriptFilesAndKeepExactBytes) {
    const struct {
        const char* html;
        std::vector<std::string_view> texts;
    } cases[] = {
        {"<script>a()</script>", {"a()"}},
        {"<SCRIPT type=\"module\">\n  b();\n</Script>", {"\n  b();\n"}},
        {"<script src=\"app.js?v=4\"></script><script>c</script>", {"c"}},
        {"<script\tsrc = 'x.js'></script>", {}},
        {"<script data-src=\"x\">d</script>", {"d"}},
        {"<scripts>no</scripts><noscript>e</noscript>", {}},
        {"<script>unclosed", {}},
        {"<script></script>", {""}},
    };
    // The tag name matches in any case. A script with a src attribute gives no text, whatever its
    // spacing or quotes, but data-src is not src. Scripts and noscript tags, and a script never
    // closed, give nothing, while an empty script gives one empty text.
    for (const auto& c : cases)
        EXPECT_EQ(inline_script_texts(c.html), c.texts) << c.html;
}

TEST(Csp, PolicyAddsScriptSourcesAndTheStyleNonce) {
    const std::string base =
        "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self'";
    EXPECT_EQ(content_security_policy(base, "'sha256-A=' 'sha256-B='", std::nullopt),
              "default-src 'self'; style-src 'self' 'unsafe-inline'; "
              "script-src 'self' 'sha256-A=' 'sha256-B='");
    // An empty hash list leaves script-src as it is, and the nonce joins style-src as 'nonce-'
    // followed by its value.
    EXPECT_EQ(content_security_policy(base, "", "N0nce"),
              "default-src 'self'; style-src 'self' 'unsafe-inline' 'nonce-N0nce'; "
              "script-src 'self'");
    // Directives the base lacks are appended, style-src before script-src.
    EXPECT_EQ(content_security_policy("default-src 'self'", "'sha256-A='", "n"),
              "default-src 'self'; style-src 'nonce-n'; script-src 'sha256-A='");
}

TEST(Csp, NoncesAreFreshAndLongEnough) {
    const auto a = vl::shell::fresh_nonce(), b = vl::shell::fresh_nonce();
    EXPECT_NE(a, b);
    EXPECT_EQ(a.size(), 24u);  // 16 random bytes
}

TEST(Csp, EveryStylePlaceholderOfAServeTakesTheSameFreshNonce) {
    const std::string placeholder(vl::shell::kStyleNoncePlaceholder);
    std::string page = "<style nonce=\"" + placeholder + "\"></style><style nonce=\"" +
                       placeholder + "\"></style>";
    std::string again = page;
    // One call replaces every placeholder with the same nonce and returns it. `again` was copied
    // before filling, so filling it gives a new nonce, and a page without the placeholder gets no
    // nonce and is left unchanged.
    const auto nonce = vl::shell::fill_style_nonce(page);
    ASSERT_TRUE(nonce);
    EXPECT_EQ(page,
              "<style nonce=\"" + *nonce + "\"></style><style nonce=\"" + *nonce + "\"></style>");
    EXPECT_NE(vl::shell::fill_style_nonce(again), nonce);

    std::string plain = "<style></style>";
    EXPECT_FALSE(vl::shell::fill_style_nonce(plain));
    EXPECT_EQ(plain, "<style></style>");
}
