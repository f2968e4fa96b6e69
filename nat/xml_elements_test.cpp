// The XML reader under router replies: prefixes and case ignored, hostile documents refused.
#include <gtest/gtest.h>

#include "nat/xml_elements.hpp"

namespace cv::nat {
namespace {

TEST(XmlElements, FlatListWithParentsAndLocalNames) {
  // Start tags come in the order Envelope, Body, Reply, address, so their indexes are 0 to 3 and
  // the address has parent 2.
  auto got = parseXmlElements("<?xml version=\"1.0\"?><s:Envelope><s:Body><u:Reply><NewExternalIPAddress> 1.2.3.4 "
                              "</NewExternalIPAddress></u:Reply></s:Body></s:Envelope>");
  ASSERT_TRUE(got) << got.error().message();
  // Fatal, because the checks below index up to 3.
  ASSERT_EQ(got->size(), 4u);
  EXPECT_EQ((*got)[3].name, "newexternalipaddress");
  EXPECT_EQ((*got)[3].text, " 1.2.3.4 ");
  EXPECT_EQ((*got)[3].parent, 2);
  EXPECT_EQ((*got)[0].parent, -1);
  // Compares addresses: the result must point into got itself, not at a copy.
  EXPECT_EQ(firstElement(*got, "reply"), &(*got)[2]);
  EXPECT_EQ(firstElement(*got, "missing"), nullptr);
}

TEST(XmlElements, RefusesHostileDocuments) {
  std::string deep;
  // Runs 65 times for a limit of 64, so the last tag is the one refused, before the missing end
  // tags can matter.
  for (int i = 0; i <= kXmlMaxDepth; i++) deep += "<a>";
  struct Case {
    const char* name;
    std::string xml;
    const char* error;
  };
  for (const auto& c : {
           Case{"entity expansion", "<!DOCTYPE r [<!ENTITY a \"aaaa\"><!ENTITY b \"&a;&a;&a;\">]><r>&b;</r>",
                "xml: document type declarations are not accepted"},
           Case{"external entity", "<!DOCTYPE r [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><r>&x;</r>",
                "xml: document type declarations are not accepted"},
           Case{"too deep", deep, "xml: nesting too deep"},
           Case{"unclosed", "<root><service>", "xml: no element found"},
           Case{"empty", "", "xml: no element found"},
           Case{"not xml", "HTTP/1.1 200 OK", "xml: not well-formed (invalid token)"},
       }) {
    auto got = parseXmlElements(c.xml);
    // Fatal since error() is read next, so the first document accepted by mistake ends the test
    // and later cases do not run.
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace cv::nat
