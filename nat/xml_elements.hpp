#pragma once
// Router XML (UPnP device descriptions and SOAP replies) read with expat into a flat list
// of elements. Names are compared without their namespace prefix and without case, as
// routers differ in both. A document type declaration is refused (no entity expansion),
// and so is nesting deeper than kXmlMaxDepth.
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace cv::nat {

inline constexpr int kXmlMaxDepth = 64;

struct XmlElement {
  std::string name;  // local name, lower case ("u:NewExternalIPAddress" -> "newexternalipaddress")
  std::string text;  // the character data directly inside it, white space kept
  int parent = -1;   // index of the enclosing element; -1 for the root
};

// Every element in document order (by start tag). Malformed XML: "xml: <expat's reason>".
Result<std::vector<XmlElement>> parseXmlElements(std::string_view xml);

// The first element named `name` (lower case), or null.
const XmlElement* firstElement(const std::vector<XmlElement>& elements, std::string_view name);

}  // namespace cv::nat
