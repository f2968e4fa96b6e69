/*
 * Turns the status and body of a registration reply into a registration or a failure. The status
 * is judged first, so only the body of a 200 is decoded as a registration.
 */
#include "service/mesh/mesh_register.hpp"

namespace cv::mesh {

const Error& errMeshDisabled() {
  static const Error e = Error::sentinel("mesh disabled by admin");
  return e;
}

Error meshDisabledError(const DisabledReply& reply) {
  std::string text = reply.permanent ? "mesh disabled by admin (permanent)" : "mesh disabled by admin (transient)";
  if (!reply.reason.empty()) text += ": " + reply.reason;
  // The sentinel goes in as the cause so that Error::is still matches, whatever the text says.
  return Error::withCause(std::move(text), errMeshDisabled());
}

RegisterResult interpretRegisterReply(int status, const std::string& body) {
  if (status == 403) {
    auto reply = parseDisabledReply(body);
    return std::unexpected(RegisterFailure{meshDisabledError(reply), reply});
  }
  if (status != 200)
    return std::unexpected(RegisterFailure{Error("HTTP " + std::to_string(status) + ": " + body), {}});
  auto reg = parseRegistration(body);
  if (!reg) return std::unexpected(RegisterFailure{Error::withCause("bad response: " + body, reg.error()), {}});
  return std::move(*reg);
}

}  // namespace cv::mesh
