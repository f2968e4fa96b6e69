#pragma once
// The first admin account of the web chat front end, as the user gave it in the dashboard.
// The password is kept only while the claim is pending, and its bytes are overwritten when
// the claim goes.
#include <optional>
#include <string>

#include "service/mesh/mesh_types.hpp"

namespace cv::features {

// Overwrites the bytes of `text` before it is emptied.
void wipeText(std::string& text);

class AdminClaim {
 public:
  AdminClaim(std::string email, std::string password) : email_(std::move(email)), password_(std::move(password)) {}
  ~AdminClaim() { wipeText(password_); }
  AdminClaim(const AdminClaim& o) = default;
  AdminClaim& operator=(const AdminClaim&) = delete;

  const std::string& email() const { return email_; }
  const std::string& password() const { return password_; }
  bool operator==(const AdminClaim& o) const { return email_ == o.email_ && password_ == o.password_; }

 private:
  std::string email_;
  std::string password_;
};

}  // namespace cv::features
