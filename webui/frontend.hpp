#pragma once
// Questions to the running front end on loopback: is it up, does it still wait for its
// first account, and the claim of that account for the user.
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"

namespace cv::webui {

struct FrontEndOptions {
  std::string host = "127.0.0.1";
  Duration readyLimit = std::chrono::seconds(3);
  Duration configLimit = std::chrono::seconds(4);
  Duration signupLimit = std::chrono::seconds(10);
};

// GET /health answers 200.
bool webUIReady(const Context& ctx, int port, const FrontEndOptions& opts = {});

struct Onboarding {
  bool onboarding = false;  // the front end still waits for its first account
  bool answered = false;    // GET /api/config gave 200 with a readable {"onboarding": bool}
};
Onboarding webUIOnboarding(const Context& ctx, int port, const FrontEndOptions& opts = {});

// The account name of the claim: the part of the address before its first "@", or the
// whole address when it has none or begins with one.
std::string signupName(std::string_view email);

// Signs in with the claimed credentials; done only when the account is the admin.
Status confirmAdmin(const Context& ctx, int port, const std::string& email, const std::string& password,
                    const FrontEndOptions& opts = {});

// Claims the first account. It counts as done only when confirmAdmin succeeds afterwards,
// whether the signup was taken or an account existed already: an account that someone else
// created first is never reported as the user's.
Status webUISignup(const Context& ctx, int port, const std::string& email, const std::string& password,
                   const FrontEndOptions& opts = {});

}  // namespace cv::webui
