#include "shell/link_opener.hpp"

#include <gtest/gtest.h>

TEST(LinkOpener, OpensOnlyTheFourSchemesFollowedByAWordCharacterAndMore) {
    const struct {
        const char* url;
        bool allowed;
    } cases[] = {
        {"https://example.com", true},
        {"http://a.b", true},
        {"mailto:support@velmorandi.invalid", true},
        {"tel:+123", false},  // '+' is no word character
        {"tel:0123", true},
        {"https://x", false},  // a word character but nothing after it
        {"https://xy", true},
        {"https://_y", true},
        {"https://", false},
        {"https:///path", false},
        {"https://-x", false},
        {"https://é.fr", true},  // letters beyond ASCII are word characters
        {"https://a\n", false},  // a line feed is not "any character"
        {"https://ab\n", true},
        {"HTTPS://example.com", false},
        {" https://example.com", false},
        {"ftp://example.com", false},
        {"javascript:alert(1)", false},
        {"file:///etc/passwd", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(vl::shell::link_open_allowed(c.url), c.allowed) << c.url;
}
