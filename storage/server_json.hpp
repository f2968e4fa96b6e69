#pragma once
// JSON of the storage HTTP API, both the node's replies and what its peers send and read.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "net/server.hpp"
#include "storage/index.hpp"

namespace cv::storage {

struct HealthInfo {
  int64_t usedBytes = 0;
  int64_t maxBytes = 0;
  int64_t freeBytes = 0;
  int64_t blobCount = 0;
  int64_t uptimeSec = 0;
};

void writeHealth(net::ResponseWriter& w, const HealthInfo& h);
void writeUploadReply(net::ResponseWriter& w, const std::string& hash, int64_t size);
void writeCheckReply(net::ResponseWriter& w, const std::vector<std::string>& missing);
void writeCursorReply(net::ResponseWriter& w, int64_t cursor);
void writeShaPage(net::ResponseWriter& w, const ShaPage& page);
void writeLibrary(net::ResponseWriter& w, const std::vector<LibraryItem>& items);
void writeBreakdown(net::ResponseWriter& w, const std::map<std::string, int64_t>& counts);

Result<std::vector<std::string>> parseCheckRequest(const std::string& body);
Result<int64_t> parseSinceRequest(const std::string& body);

// The peer's side of the same calls.
std::string checkRequestBody(const std::vector<std::string>& hashes);
Result<std::vector<std::string>> parseCheckReply(const std::string& body);
std::string sinceRequestBody(int64_t cursor);
Result<ShaPage> parseShaPage(const std::string& body);

}  // namespace cv::storage
