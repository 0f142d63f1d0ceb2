// URL splitting, as WinHttpCrackUrl splits.
#include "platform/url.h"

#include <gtest/gtest.h>

namespace {

using nimbo::platform::crack_url;
using nimbo::platform::url_parts;

// A missing path becomes "/". The default port follows the scheme, 80 or 443. A bracketed IPv6
// host comes back without its brackets. Query text stays in object_name exactly as given.
TEST(Url, CracksLikeTheWindowsParser) {
    struct row {
        const char *url;
        uint32_t err;
        bool secure;
        const char *host;
        uint16_t port;
        const char *object;
    } rows[] = {
        {"http://example.test", 0, false, "example.test", 80, "/"},
        {"https://example.test", 0, true, "example.test", 443, "/"},
        {"https://h.test:8443/a/b?x=1&y=%20", 0, true, "h.test", 8443, "/a/b?x=1&y=%20"},
        {"http://h.test/?q", 0, false, "h.test", 80, "/?q"},
        {"http://[::1]:81/p", 0, false, "::1", 81, "/p"},
        {"ftp://h.test/file", 12006, false, "", 0, ""},
        {"gopher://h.test/", 12006, false, "", 0, ""},
        {"no scheme at all", 12005, false, "", 0, ""},
        {"http://", 12005, false, "", 0, ""},
        {"http://h.test:99999/", 12005, false, "", 0, ""},
    };
    // The error rows expect 12006 for the ftp and gopher schemes, and 12005 for text without a
    // scheme, an empty host, or a port above 65535.
    for (const auto &r : rows) {
        url_parts p;
        const uint32_t err = crack_url(r.url, p);
        EXPECT_EQ(err, r.err) << r.url;
        // Parts are compared only when both the expected and the returned error are 0. A mismatch
        // in the error itself was already reported above.
        if (err != 0 || r.err != 0) continue;
        EXPECT_EQ(p.secure, r.secure) << r.url;
        EXPECT_EQ(p.host, r.host) << r.url;
        EXPECT_EQ(p.port, r.port) << r.url;
        EXPECT_EQ(p.object_name, r.object) << r.url;
    }
}

}  // namespace
