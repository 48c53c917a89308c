// Origins of the URLs the window meets, for its navigation guard.

#include "main/origin.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(UrlOrigin, OfHttpAndHttpsUrls) {
  const struct {
    const char* url;
    const char* origin;
  } cases[] = {
      {"http://127.0.0.1:8123/", "http://127.0.0.1:8123"},
      {"http://127.0.0.1:8123/#token=abc", "http://127.0.0.1:8123"},
      {"http://127.0.0.1:8123/index.html?x=1", "http://127.0.0.1:8123"},
      {"HTTP://LocalHost:8123/", "http://localhost:8123"},
      {"http://127.0.0.1/", "http://127.0.0.1:80"},
      {"http://127.0.0.1:80/", "http://127.0.0.1:80"},
      {"https://example.org/", "https://example.org:443"},
      {"http://someone@127.0.0.1:8123/", "http://127.0.0.1:8123"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(url_origin(c.url).value_or("(none)"), c.origin) << c.url;
  }
}

TEST(UrlOrigin, NoneForOtherSchemesAndNonUrls) {
  const char* cases[] = {
      "about:blank",
      "data:text/html,hi",
      "file:///etc/passwd",
      "javascript:alert(1)",
      "blob:http://127.0.0.1:8123/uuid",
      "/index.html",
      "127.0.0.1:8123",
      "",
      "http://",
      "http://[::1",
  };
  for (const char* url : cases) {
    EXPECT_FALSE(url_origin(url)) << url << " gave " << url_origin(url).value_or("");
  }
}

TEST(SameOrigin, OnlyWhenSchemeHostAndPortAgree) {
  const char* station = "http://127.0.0.1:8123/#token=abc";
  const struct {
    const char* url;
    bool same;
  } cases[] = {
      {"http://127.0.0.1:8123/app.js", true},
      {"http://127.0.0.1:8123", true},
      {"http://127.0.0.1:8124/", false},
      {"https://127.0.0.1:8123/", false},
      {"http://localhost:8123/", false},
      {"http://127.0.0.1/", false},
      {"http://127.0.0.1:8123.evil.example/", false},
      {"about:blank", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(same_origin(c.url, station), c.same) << c.url;
  }
  // Equal texts are not enough: without an origin on both sides the answer is false.
  EXPECT_FALSE(same_origin("about:blank", "about:blank")) << "no origin is no match";
}

}  // namespace
}  // namespace qv
