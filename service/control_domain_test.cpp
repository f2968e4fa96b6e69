#include "service/control_domain.hpp"

#include <gtest/gtest.h>

namespace cv::service {
namespace {

TEST(ControlDomain, HostOfTheUrlOrTheDefault) {
  const std::string def(defaultControlDomain());
  EXPECT_EQ(def, CV_DEFAULT_CONTROL_DOMAIN);
  struct Case {
    std::string url, domain;
  };
  for (const auto& c : std::vector<Case>{
           {"https://control.example.net", "control.example.net"},
           {"https://control.example.net:8443/api?x=1#f", "control.example.net"},
           {"http://user:pw@Control.Example.NET:80", "Control.Example.NET"},
           {"https://[2001:db8::1]:443/", "2001:db8::1"},
           {"https://192.0.2.10", "192.0.2.10"},
           {"//control.example.net/x", "control.example.net"},
           {"", def},
           {"control.example.net", def},         // no scheme: a path, not a host
           {"https://", def},                    // no host
           {"https://:443", def},
           {"https://host:port", def},           // port not numeric
           {"https://bad host.example/", def},   // not a host name
           {"https://evil.example\r\nX: y/", def},
           {"https://a/b@c.example", "a"},       // '@' after the path starts is not userinfo
           {"https://[::1", def},
       })
    EXPECT_EQ(controlDomain(c.url), c.domain) << c.url;
}

}  // namespace
}  // namespace cv::service
