// Cutting the body out of a Kelvo answer: the body is the text after the head's end, trimmed
// by the standard rule and untouched by the CR LF rule.
#include "common/text.hpp"
#include "firmware/device_requests.hpp"
#include "fuzz.hpp"
#include "link/kelvo_web.hpp"

using namespace vl::link;

FUZZ_TARGET {
    std::string_view response = vl::fuzz::as_text(data, size);
    auto crlf = response.find("\r\n\r\n");

    auto exact = extract_body(response, BodyRule::CrlfOnly);
    FUZZ_CHECK(exact.has_value() == (crlf != std::string_view::npos));
    if (exact) FUZZ_CHECK(*exact == response.substr(crlf + 4));

    auto standard = extract_body(response, BodyRule::Standard);
    auto lf = response.find("\n\n");
    FUZZ_CHECK(standard.has_value() ==
               (crlf != std::string_view::npos || lf != std::string_view::npos));
    if (standard) {
        FUZZ_CHECK(vl::common::trim(*standard) == *standard);
        auto rest =
            crlf != std::string_view::npos ? response.substr(crlf + 4) : response.substr(lf + 2);
        FUZZ_CHECK(*standard == vl::common::trim(rest));
    }

    auto firmware = vl::firmware::extract_http_body(response);
    FUZZ_CHECK(firmware.has_value() == standard.has_value());
    if (firmware) FUZZ_CHECK(*firmware == *standard);
    return 0;
}
