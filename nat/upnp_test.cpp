// UPnP IGD: which answers are trusted, the device description, SSDP discovery over the
// in-memory network, and the SOAP calls against an HTTP stand-in for the router.
#include <gtest/gtest.h>

#include <thread>

#include "base/manual_clock.hpp"
#include "nat/igd_description.hpp"
#include "nat/router_steps.hpp"
#include "nat/ssdp.hpp"
#include "nat/upnp_soap.hpp"
#include "nat/upnp_trust.hpp"
#include "platform/fake/fake_udp.hpp"
#include "testing/fake_http_server.hpp"

namespace cv::nat {
namespace {

using testing::Reply;
// The two service types for which descriptions are accepted below; where a router offers both, the
// IP one is expected.
constexpr const char* kIpService = "urn:schemas-upnp-org:service:WANIPConnection:1";
constexpr const char* kPppService = "urn:schemas-upnp-org:service:WANPPPConnection:1";

// Two conditions are tested together: the URL must be plain http, and its host must be the very
// address that answered. Loopback is refused even when it matches the responder, and so is a host
// name. In the last case the text before the @ is user information, so the real host is 10.0.0.1.
TEST(UpnpTrust, LocationMustBeHttpOnTheAnsweringLanHost) {
  struct Case {
    const char* location;
    const char* responder;
    bool trusted;
  };
  for (auto c : {Case{"http://192.168.1.1:5000/rootDesc.xml", "192.168.1.1", true},
                 Case{"http://192.168.1.1/desc", "192.168.1.1", true},
                 Case{"http://192.168.1.2:5000/rootDesc.xml", "192.168.1.1", false},
                 Case{"https://192.168.1.1:5000/rootDesc.xml", "192.168.1.1", false},
                 Case{"http://127.0.0.1:8080/admin", "127.0.0.1", false},
                 Case{"http://127.0.0.1:8080/admin", "192.168.1.1", false},
                 Case{"http://router.lan/desc", "192.168.1.1", false},
                 Case{"file:///etc/passwd", "192.168.1.1", false},
                 Case{"http://192.168.1.1@10.0.0.1/", "192.168.1.1", false}}) {
    EXPECT_EQ(bool(trustedLocation(c.location, c.responder)), c.trusted) << c.location << " from " << c.responder;
  }
}

TEST(UpnpTrust, ControlUrlStaysOnTheLocationsHostAndPort) {
  auto location = *net::Url::parse("http://192.168.1.1:5000/desc/root.xml");
  struct Case {
    const char* base;
    const char* reference;
    const char* want;  // nullptr: refused
  };
  // Relative references follow the usual URL rules: "ctl" replaces the last segment of
  // /desc/root.xml and gives /desc/ctl, while a base without a path gives /ctl. The refusals
  // differ from the location in one respect each: port, host, scheme, or line breaks inside the
  // reference.
  for (auto c : {Case{"http://192.168.1.1:5000/desc/root.xml", "/ctl/IPConn", "http://192.168.1.1:5000/ctl/IPConn"},
                 Case{"http://192.168.1.1:5000/desc/root.xml", "ctl", "http://192.168.1.1:5000/desc/ctl"},
                 Case{"http://192.168.1.1:5000", "ctl", "http://192.168.1.1:5000/ctl"},
                 Case{"http://192.168.1.1:5000/", "http://192.168.1.1:5000/x", "http://192.168.1.1:5000/x"},
                 Case{"http://192.168.1.1:5000/", "http://192.168.1.1:5001/x", nullptr},
                 Case{"http://192.168.1.1:5000/", "//10.0.0.1:5000/x", nullptr},
                 Case{"http://192.168.1.1:5000/", "http://127.0.0.1:5000/x", nullptr},
                 Case{"http://192.168.1.1:5000/", "https://192.168.1.1:5000/x", nullptr},
                 Case{"http://10.0.0.1:5000/", "/ctl", nullptr},  // URLBase elsewhere
                 Case{"http://192.168.1.1:5000/", "/ctl\r\nX-Evil: 1", nullptr}}) {
    auto got = resolveControlUrl(*net::Url::parse(c.base), c.reference, location);
    if (c.want) {
      // Stops at the first unexpected refusal, since the next line dereferences the result.
      ASSERT_TRUE(got) << c.reference << ": " << got.error().message();
      EXPECT_EQ(got->toString(), c.want);
    } else {
      EXPECT_FALSE(got) << c.reference;
    }
  }
}

// The type ends up in the SOAPAction header, so the whole string has to match and not just a part
// of it. Refused are a trailing line break with more text, a missing version number, a space, a
// leading extra letter and an additional segment.
TEST(UpnpTrust, PlainWanServiceTypes) {
  for (auto [type, plain] : std::vector<std::pair<std::string, bool>>{
           {kIpService, true}, {kPppService, true}, {"urn:schemas-upnp-org:service:WANIPConnection:2", true},
           {"urn:dslforum-org:service:WANIPConnection:1", true},
           {"urn:schemas-upnp-org:service:WANIPConnection:1\r\nX: y", false},
           {"urn:schemas-upnp-org:service:WANIPConnection:", false},
           {"urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1", false},
           {"urn:schemas upnp:service:WANIPConnection:1", false},
           {"xurn:schemas-upnp-org:service:WANIPConnection:1", false},
           {"urn:a:b:service:WANIPConnection:1", false}}) {
    EXPECT_EQ(isPlainWanServiceType(type), plain) << type;
  }
}

// Values are inserted unescaped, so a case can pass in character references or white space of its
// own.
std::string service(const std::string& type, const std::string& control) {
  return "<service><serviceType>" + type + "</serviceType><controlURL>" + control + "</controlURL></service>";
}
// The service sits in a device nested inside another device, so the parser has to look below the
// top level. `urlBase` is a whole element, not just a URL, and is left out when empty.
std::string description(const std::string& services, const std::string& urlBase = "") {
  return "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\">" + urlBase +
         "<device><deviceList><device><serviceList>" + services + "</serviceList></device></deviceList></device></root>";
}

// Covers the choice between services and the resolving of the control URL. A service whose control
// URL is refused counts as no service at all, so those cases share the error for a description
// without one.
TEST(IgdDescription, Table) {
  // Also part of the expected error text, which names the location that was read.
  const std::string location = "http://192.168.1.1:5000/rootDesc.xml";
  struct Case {
    const char* name;
    std::string xml;
    std::string want;  // "control|type" or the error
  };
  // In the first case PPP comes first in the document and IP must still win, so the choice cannot
  // rest on order. With URLBase /base/ and control URL ctl/IP the result is /base/ctl/IP. A
  // URLBase of white space only is treated as absent, while "::" makes the whole description fail.
  std::vector<Case> cases{
      {"PPP before IP takes IP",
       description(service(kPppService, "/ctl/PPP") + service(kIpService, "/ctl/IP")),
       std::string("http://192.168.1.1:5000/ctl/IP|") + kIpService},
      {"PPP alone", description(service(kPppService, "/ctl/PPP")),
       std::string("http://192.168.1.1:5000/ctl/PPP|") + kPppService},
      {"URLBase and a relative control URL",
       description(service(kIpService, "ctl/IP"), "<URLBase> http://192.168.1.1:5000/base/ </URLBase>"),
       std::string("http://192.168.1.1:5000/base/ctl/IP|") + kIpService},
      {"empty URLBase uses the location", description(service(kIpService, "/c"), "<URLBase>  </URLBase>"),
       std::string("http://192.168.1.1:5000/c|") + kIpService},
      {"case and white space", "<root><SERVICE><ServiceType>\n " + std::string(kIpService) +
                                   " </ServiceType><ControlURL> /c </ControlURL></SERVICE></root>",
       std::string("http://192.168.1.1:5000/c|") + kIpService},
      {"control URL on another host", description(service(kIpService, "http://10.9.9.9/ctl")),
       "no WAN*Connection service in " + location},
      {"URLBase on another host", description(service(kIpService, "/ctl"), "<URLBase>http://10.9.9.9/</URLBase>"),
       "no WAN*Connection service in " + location},
      {"header injection in the type", description(service(std::string(kIpService) + "&#13;&#10;X: y", "/ctl")),
       "no WAN*Connection service in " + location},
      {"no control URL", description(service(kIpService, "")), "no WAN*Connection service in " + location},
      {"other services only", description(service("urn:schemas-upnp-org:service:Layer3Forwarding:1", "/l3f")),
       "no WAN*Connection service in " + location},
      {"URLBase not a URL", description(service(kIpService, "/c"), "<URLBase>::</URLBase>"), ""},
  };
  for (const auto& c : cases) {
    auto got = parseIgdDescription(c.xml, location);
    auto text = got ? got->controlUrl + "|" + got->serviceType : got.error().message();
    // An empty `want` means that some error is expected but its wording is left open.
    if (c.want.empty()) EXPECT_FALSE(got) << c.name;
    else EXPECT_EQ(text, c.want) << c.name;
  }
}

// The request is compared byte for byte, including the CRLF line ends and the empty line that
// closes it.
TEST(Ssdp, SearchRequestAndLocationHeader) {
  EXPECT_EQ(ssdpSearchRequest(kIpService),
            std::string("M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 2\r\nST: ") +
                kIpService + "\r\n\r\n");
  struct Case {
    std::string reply;
    std::optional<std::string> location;
  };
  for (const auto& c : {Case{"HTTP/1.1 200 OK\r\nLOCATION: http://192.168.1.1:5000/d.xml\r\nST: x\r\n\r\n",
                             "http://192.168.1.1:5000/d.xml"},
                        Case{"HTTP/1.1 200 OK\r\nlocation:http://a/b c\r\n", "http://a/b"},
                        Case{"HTTP/1.1 200 OK\r\nLocation: \r\n", std::nullopt},
                        Case{"HTTP/1.1 200 OK\r\nX-Location: http://a/\r\n", std::nullopt},
                        Case{"LOCATION: http://a/ (no line before)", std::nullopt}, Case{"", std::nullopt}}) {
    EXPECT_EQ(ssdpLocation(c.reply), c.location) << c.reply;
  }
}

// Sends five answers, of which only two may lead to a description being read. The clock is never
// advanced, so the search has to end because of the last answer and not by running out of time.
TEST(Ssdp, DiscoverTriesTrustedLocationsOnce) {
  ManualClock clock;
  platform::FakeUdpNetwork net(clock);
  auto group = *net.bind("239.255.255.250", 1900);
  // Binds a second LAN address, so an answer can come from a host other than the one its URL
  // names.
  auto liar = *net.bind("192.168.1.66", 1900);
  auto router = *net.bind("192.168.1.1", 1900);
  // Filled by the callback on the search thread and read here only after the join.
  std::vector<std::string> described;
  Result<IgdService> got;
  std::jthread discover([&] {
    got = upnpDiscover(Context(), SsdpDeps{.network = net, .clock = clock},
                       [&](const Context&, const std::string& location) -> Result<IgdService> {
                         described.push_back(location);
                         // A failed description must not end the search: the router's next answer
                         // still has to be tried.
                         if (location.find("broken") != std::string::npos) return fail("no WAN*Connection service");
                         return IgdService{"http://192.168.1.1:5000/ctl", kIpService};
                       });
  });
  // Waits until the search has its 3 s timer pending; by then its requests are sent and can be
  // inspected.
  ASSERT_TRUE(clock.waitForTimerDue(3s));
  auto sent = net.sent();
  // Three searches go out, all to the multicast group, and the first asks for version 2 of the
  // gateway device.
  ASSERT_EQ(sent.size(), 3u);
  for (const auto& s : sent) EXPECT_EQ(s.to, "239.255.255.250:1900");
  EXPECT_NE(sent[0].bytes.find("InternetGatewayDevice:2"), std::string::npos);
  // Answers go to the address the searches came from, as a router would send them.
  const auto to = sent[0].from;
  auto answer = [](const std::string& location) { return "HTTP/1.1 200 OK\r\nLOCATION: " + location + "\r\n\r\n"; };
  ASSERT_TRUE(liar->sendTo(to, answer("http://192.168.1.1:5000/broken.xml")));  // not its own address
  ASSERT_TRUE(liar->sendTo(to, answer("http://127.0.0.1:631/")));
  // This one passes the address check but its description fails, so the URL is recorded and the
  // search goes on.
  ASSERT_TRUE(router->sendTo(to, answer("http://192.168.1.1:5000/broken.xml")));
  ASSERT_TRUE(router->sendTo(to, answer("http://192.168.1.1:5000/broken.xml")));  // already tried
  ASSERT_TRUE(router->sendTo(to, answer("http://192.168.1.1:5000/rootDesc.xml")));
  discover.join();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->controlUrl, "http://192.168.1.1:5000/ctl");
  // The exact list proves three things: neither of the other host's URLs was read, the repeated
  // URL was read once, and the good one came last.
  EXPECT_EQ(described, (std::vector<std::string>{"http://192.168.1.1:5000/broken.xml",
                                                  "http://192.168.1.1:5000/rootDesc.xml"}));
}

// With no answer at all the search must end at its deadline, with an error of its own and not a
// bare timeout.
TEST(Ssdp, NobodyAnswers) {
  ManualClock clock;
  platform::FakeUdpNetwork net(clock);
  Result<IgdService> got;
  std::jthread discover([&] {
    got = upnpDiscover(Context(), SsdpDeps{.network = net, .clock = clock},
                       [](const Context&, const std::string&) -> Result<IgdService> { return fail("unused"); });
  });
  // The timer has to be pending before the clock moves, or the search could take its deadline from
  // the later time and never end.
  ASSERT_TRUE(clock.waitForTimerDue(3s));
  clock.advance(3s);
  discover.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "no UPnP gateway answered SSDP");
}

// Empty arguments still give an opening and a closing action element. The readers are tested on
// prefixed names and on values with white space around them.
TEST(UpnpSoap, EnvelopeAndReplyReaders) {
  EXPECT_EQ(soapEnvelope(kIpService, "GetExternalIPAddress", ""),
            std::string("<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                        "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:GetExternalIPAddress "
                        "xmlns:u=\"") +
                kIpService + "\"></u:GetExternalIPAddress></s:Body></s:Envelope>");
  EXPECT_EQ(soapErrorCode("<s:Envelope><s:Body><s:Fault><detail><UPnPError><errorCode> 718 </errorCode>"
                          "</UPnPError></detail></s:Fault></s:Body></s:Envelope>"),
            "718");
  // A code that is not all digits is dropped, so it can't end up in an error message.
  EXPECT_EQ(soapErrorCode("<e><errorCode>7x</errorCode></e>"), "");
  // The last tag is not closed, so the body does not parse; that gives "" as well, and not the 1
  // inside it.
  EXPECT_EQ(soapErrorCode("not xml <errorCode>1</errorCode"), "");
  EXPECT_EQ(*soapExternalIp("<r><m:NewExternalIPAddress>\n198.51.100.4 </m:NewExternalIPAddress></r>"), "198.51.100.4");
  EXPECT_EQ(soapExternalIp("<r></r>").error().message(), "GetExternalIPAddress: no address in response");
}

// A full address reply with the value nested and the response element prefixed, for the last step
// of adding a mapping.
const std::string kAddressReply =
    "<s:Envelope><s:Body><u:GetExternalIPAddressResponse><NewExternalIPAddress>198.51.100.4</NewExternalIPAddress>"
    "</u:GetExternalIPAddressResponse></s:Body></s:Envelope>";
// The error code sits deep inside the fault, so reading it depends on a search through all levels.
std::string fault(int code) {
  return "<s:Envelope><s:Body><s:Fault><detail><UPnPError><errorCode>" + std::to_string(code) +
         "</errorCode></UPnPError></detail></s:Fault></s:Body></s:Envelope>";
}

// The replies queued with `once` are used up in order, one for each request: a refusal of the
// timed lease, an accepted retry, then the address.
TEST(UpnpSoap, AddMappingRetriesPermanentLeaseThenAsksTheAddress) {
  testing::FakeHttpServer router;
  // Code 725 is what sets off the retry; another code would end the call after this request.
  router.once("POST", "/ctl", Reply(500).body(fault(725)));
  router.once("POST", "/ctl", Reply(200).body("<ok/>"));
  router.once("POST", "/ctl", Reply(200).body(kAddressReply));
  auto http = makeUpnpHttpClient();
  auto got = upnpAddMapping(Context(), *http, router.url() + "/ctl", kIpService, 51820, 51820, "192.168.1.7", 3600);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "198.51.100.4");
  auto requests = router.requests("POST", "/ctl");
  // Three requests for one call to upnpAddMapping: two for AddPortMapping and one for the address.
  ASSERT_EQ(requests.size(), 3u);
  // The quotes are part of the header value, around the service type and action joined by #.
  EXPECT_EQ(requests[0].headers.get("SOAPAction"), std::string("\"") + kIpService + "#AddPortMapping\"");
  EXPECT_EQ(requests[0].headers.get("Content-Type"), "text/xml; charset=\"utf-8\"");
  EXPECT_NE(requests[0].body.find("<NewLeaseDuration>3600</NewLeaseDuration>"), std::string::npos);
  // Only the lease differs in the retry: 3600 becomes 0, while client and description are sent
  // again unchanged.
  EXPECT_NE(requests[1].body.find("<NewLeaseDuration>0</NewLeaseDuration>"), std::string::npos);
  EXPECT_NE(requests[1].body.find("<NewInternalClient>192.168.1.7</NewInternalClient>"), std::string::npos);
  EXPECT_NE(requests[1].body.find("<NewPortMappingDescription>Corvane mesh</NewPortMappingDescription>"),
            std::string::npos);
  EXPECT_EQ(requests[2].headers.get("SOAPAction"), std::string("\"") + kIpService + "#GetExternalIPAddress\"");
}

// The four replies serve three calls: the first two end after one request each, and the third
// takes two, as its mapping succeeds and the address is then missing.
TEST(UpnpSoap, ErrorsCarryStatusAndUpnpCode) {
  testing::FakeHttpServer router;
  // Code 718 is not the lease error, so there is no retry; one would use up the 403 meant for the
  // next call.
  router.once("POST", "/ctl", Reply(500).body(fault(718)));
  // The body is not XML, so the message has the status and no UPnP part.
  router.once("POST", "/ctl", Reply(403).body("denied"));
  router.once("POST", "/ctl", Reply(200).body("<ok/>"));
  router.once("POST", "/ctl", Reply(200).body("<r/>"));
  auto http = makeUpnpHttpClient();
  auto add = [&] {
    return upnpAddMapping(Context(), *http, router.url() + "/ctl", kIpService, 1, 1, "192.168.1.7", 3600);
  };
  EXPECT_EQ(add().error().message(), "AddPortMapping: HTTP 500 UPnP error 718");
  EXPECT_EQ(add().error().message(), "AddPortMapping: HTTP 403");
  EXPECT_EQ(add().error().message(), "GetExternalIPAddress: no address in response");
  // The line break makes the address fail to parse, and the error shows it escaped so that the
  // message stays on one line.
  EXPECT_EQ(upnpAddMapping(Context(), *http, router.url() + "/ctl", kIpService, 1, 1, "192.168.1.7\r\n", 3600)
                .error()
                .message(),
            "invalid internal client \"192.168.1.7\\r\\n\"");
  EXPECT_EQ(upnpSOAP(Context(), *http, router.url() + "/ctl", "urn:x:service:WANIPConnection:1\r\nA: b", "X", "")
                .error()
                .message(),
            "X: invalid service type");
  // 1 + 1 + 2 requests from the three calls above; the two refused calls add none.
  EXPECT_EQ(router.requests().size(), 4u) << "nothing is sent for a bad client or service type";

  // No reply is queued for this call. Its outcome is dropped, so only the recorded request can be
  // checked.
  upnpDeleteMapping(Context(), *http, router.url() + "/ctl", kIpService, 51820);
  // All actions share one path, so the deletion is the last request recorded there.
  auto del = router.requests("POST", "/ctl").back();
  EXPECT_EQ(del.headers.get("SOAPAction"), std::string("\"") + kIpService + "#DeletePortMapping\"");
  EXPECT_NE(del.body.find("<NewExternalPort>51820</NewExternalPort><NewProtocol>UDP</NewProtocol>"), std::string::npos);
}

// The control URL in the description is relative, so the expected result is built from the
// server's own URL.
TEST(IgdDescription, FetchedWithoutFollowingRedirects) {
  testing::FakeHttpServer router;
  router.on("GET", "/desc.xml", Reply(200).body(description(service(kIpService, "/ctl"))));
  // The redirect points to another host; following it would let that host supply the description.
  router.on("GET", "/moved", Reply(302).header("Location", "http://10.9.9.9/desc.xml"));
  auto http = makeUpnpHttpClient();
  auto got = upnpParseDescription(Context(), *http, router.url() + "/desc.xml");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->controlUrl, router.url() + "/ctl");
  // The 302 itself has to count as a failure, since its body is not a description.
  EXPECT_FALSE(upnpParseDescription(Context(), *http, router.url() + "/moved"));
}

}  // namespace
}  // namespace cv::nat
