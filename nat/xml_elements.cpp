/*
 * Turns XML into a flat vector by way of expat callbacks. parseXmlElements hands expat a
 * Collector; onStart adds an element and makes it the innermost open one, onText fills that one
 * and onEnd closes it. A handler that refuses the document records why through stop, and that
 * reason is returned instead of the list.
 */
#include "nat/xml_elements.hpp"

#include <expat.h>

#include <climits>
#include <memory>

#include "base/text.hpp"

namespace cv::nat {
namespace {

struct Collector {
  XML_Parser parser = nullptr;
  std::vector<XmlElement> elements;
  std::vector<int> open;  // indexes of the elements not yet closed
  std::string refusal;    // why the parse was stopped
};

std::string localName(const XML_Char* name) {
  std::string_view full(name);
  auto colon = full.rfind(':');
  return toLower(colon == std::string_view::npos ? full : full.substr(colon + 1));
}

void stop(Collector& c, std::string why) {
  // Expat may still make a few callbacks after a stop, so the first reason is kept.
  if (c.refusal.empty()) c.refusal = std::move(why);
  XML_StopParser(c.parser, XML_FALSE);
}

void onStart(void* data, const XML_Char* name, const XML_Char**) {
  auto& c = *static_cast<Collector*>(data);
  if (int(c.open.size()) >= kXmlMaxDepth) return stop(c, "nesting too deep");
  // The parent is read before this element goes onto open, so it is the enclosing one. Indexes
  // stay right when elements grows and moves its storage; pointers would not.
  c.elements.push_back(XmlElement{localName(name), "", c.open.empty() ? -1 : c.open.back()});
  c.open.push_back(int(c.elements.size() - 1));
}

void onEnd(void* data, const XML_Char*) {
  auto& c = *static_cast<Collector*>(data);
  if (!c.open.empty()) c.open.pop_back();
}

void onText(void* data, const XML_Char* s, int len) {
  auto& c = *static_cast<Collector*>(data);
  // Expat may deliver one run of text in several calls, hence the append.
  if (!c.open.empty()) c.elements[size_t(c.open.back())].text.append(s, size_t(len));
}

void onDoctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  stop(*static_cast<Collector*>(data), "document type declarations are not accepted");
}

struct ParserFree {
  void operator()(XML_ParserStruct* p) const { XML_ParserFree(p); }
};

}  // namespace

Result<std::vector<XmlElement>> parseXmlElements(std::string_view xml) {
  // XML_Parse takes its length as an int, so a larger size would not survive the cast below.
  if (xml.size() > size_t(INT_MAX)) return fail("xml: document too large");
  std::unique_ptr<XML_ParserStruct, ParserFree> parser(XML_ParserCreate(nullptr));
  if (!parser) return fail("xml: out of memory");
  Collector c;
  c.parser = parser.get();
  XML_SetUserData(parser.get(), &c);
  XML_SetElementHandler(parser.get(), onStart, onEnd);
  XML_SetCharacterDataHandler(parser.get(), onText);
  XML_SetStartDoctypeDeclHandler(parser.get(), onDoctype);
  if (XML_Parse(parser.get(), xml.data(), int(xml.size()), XML_TRUE) != XML_STATUS_OK) {
    // Tested first because after a stop expat's own error says only that parsing was aborted.
    if (!c.refusal.empty()) return fail("xml: " + c.refusal);
    return fail(std::string("xml: ") + XML_ErrorString(XML_GetErrorCode(parser.get())));
  }
  return std::move(c.elements);
}

const XmlElement* firstElement(const std::vector<XmlElement>& elements, std::string_view name) {
  for (const auto& e : elements)
    if (e.name == name) return &e;
  return nullptr;
}

}  // namespace cv::nat
