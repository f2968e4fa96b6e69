/*
 * Vets an address, then starts the launcher program with it as a separate argument. Success means
 * that the program started, not that a page opened.
 */
#include "platform/browser.hpp"

#include "base/text.hpp"

namespace cv::platform {

Status checkBrowserUrl(std::string_view url) {
  if (!startsWith(toLower(url), "http://") && !startsWith(toLower(url), "https://"))
    return fail("refusing to open " + goQuote(url) + ": only http and https addresses are opened");
  // The ampersand is not in this set, because query strings need it between parameters.
  if (hasControlChars(url) || url.find_first_of(" \"'`<>\\^|") != std::string_view::npos)
    return fail("refusing to open " + goQuote(url) + ": it holds characters an address never needs");
  return ok();
}

Status XdgBrowserLauncher::open(const std::string& url) {
  if (auto st = checkBrowserUrl(url); !st) return st;
  auto child = runner_.start({.argv = {program_, url}, .hideWindow = true});
  if (!child) return fail(child.error());
  return ok();
}

}  // namespace cv::platform
