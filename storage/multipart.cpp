/*
 * Reads and writes multipart/form-data as streams, so that a file need not be held in memory
 * whole. In the reader, nextPart() moves past a delimiter, readHeaders() parses what follows, and
 * read() hands out the body up to the next delimiter. They share buf_, the offset pos_ of its
 * first unread byte, and state_, which goes from BeforeFirst through InPart and AfterPart to Done.
 * fill() is where bytes come in from the body. The writer gives out the form fields, the file and
 * the closing boundary in that order.
 */
#include "storage/multipart.hpp"

#include <algorithm>
#include <cstring>

#include "base/encoding.hpp"
#include "base/text.hpp"
#include "net/crypto.hpp"

namespace cv::storage {

namespace {

constexpr size_t kChunk = 64 * 1024;
constexpr size_t kMaxHeaderBytes = 16 * 1024;
constexpr size_t kMaxBoundary = 70;
// Spaces and tabs allowed between a delimiter and its line end.
constexpr size_t kMaxBoundaryPadding = 1024;

// Splits `a=1; b="x y"` into lower-cased names and unquoted values.
std::vector<std::pair<std::string, std::string>> headerParams(std::string_view value) {
  std::vector<std::pair<std::string, std::string>> out;
  // What stands before the first ';', such as "form-data", is not a parameter; without a ';' the
  // result is empty.
  size_t i = value.find(';');
  while (i != std::string_view::npos && i < value.size()) {
    ++i;
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    size_t eq = value.find('=', i);
    if (eq == std::string_view::npos) break;
    std::string name = toLower(trimSpace(value.substr(i, eq - i)));
    size_t j = eq + 1;
    std::string v;
    if (j < value.size() && value[j] == '"') {
      for (++j; j < value.size() && value[j] != '"'; ++j) {
        // The backslash is dropped and the next character taken as it is, so "a\"b" gives a"b. A
        // ';' inside the quotes stays in the value.
        if (value[j] == '\\' && j + 1 < value.size()) ++j;
        v += value[j];
      }
      i = value.find(';', j);
    } else {
      size_t end = value.find(';', j);
      v = std::string(trimSpace(value.substr(j, end == std::string_view::npos ? std::string_view::npos : end - j)));
      i = end;
    }
    out.emplace_back(std::move(name), std::move(v));
  }
  return out;
}

// The name must be given in lower case, as headerParams() lowers the keys. The first match wins; a
// missing parameter and an empty one both give "".
std::string param(std::string_view headerValue, std::string_view name) {
  for (auto& [k, v] : headerParams(headerValue)) {
    if (k == name) return v;
  }
  return {};
}

}  // namespace

bool isFormData(std::string_view contentType) {
  return toLower(trimSpace(contentType.substr(0, contentType.find(';')))) == "multipart/form-data";
}

Result<std::string> multipartBoundary(std::string_view contentType) {
  if (!isFormData(contentType)) return fail("request Content-Type isn't multipart/form-data");
  std::string boundary = param(contentType, "boundary");
  if (boundary.empty() || boundary.size() > kMaxBoundary) return fail("no multipart boundary param in Content-Type");
  return boundary;
}

MultipartReader::MultipartReader(net::Reader& body, std::string boundary)
    // The leading line end lets the first boundary match the same delimiter as the others.
    : body_(body), delimiter_("\r\n--" + boundary), buf_("\r\n") {}

// True when bytes were added, false at the end of the body. Unread bytes may move to the front, so
// views and absolute positions in buf_ taken before the call no longer hold.
Result<bool> MultipartReader::fill() {
  if (eof_) return false;
  // Waiting until about half the buffer is consumed keeps the cost of moving the rest in
  // proportion to the bytes read.
  if (pos_ > 0 && pos_ >= buf_.size() / 2) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  size_t old = buf_.size();
  buf_.resize(old + kChunk);
  auto n = body_.read(buf_.data() + old, kChunk);
  if (!n) {
    buf_.resize(old);
    return fail(n.error());
  }
  buf_.resize(old + *n);
  if (*n == 0) eof_ = true;
  return *n > 0;
}

// Judges the bytes behind delimiter text: 1 is a real delimiter, 0 is data, -1 needs more input to
// tell. At the end of the body an undecided match becomes 0. With the boundary "abc", "--abc--"
// and "--abc" with a line end match, while "--abcde" is data.
int MultipartReader::matchAfter(size_t at) const {
  size_t p = at + delimiter_.size();
  if (buf_.size() < p + 2) return eof_ ? 0 : -1;
  if (buf_.compare(p, 2, "--") == 0) return 1;
  size_t padEnd = std::min(buf_.size(), p + kMaxBoundaryPadding);
  while (p < padEnd && (buf_[p] == ' ' || buf_[p] == '\t')) ++p;
  // Endless padding is not a delimiter; waiting for its end would hold it all in memory.
  if (p == padEnd && padEnd < buf_.size()) return 0;
  if (buf_.size() < p + 2) return eof_ ? 0 : -1;
  return buf_.compare(p, 2, "\r\n") == 0 ? 1 : 0;
}

// The position counts from pos_, not from the start of buf_. An undecided match is returned at
// once, because the bytes from there on cannot be judged yet.
std::pair<size_t, int> MultipartReader::findDelimiter() const {
  std::string_view avail(buf_.data() + pos_, buf_.size() - pos_);
  for (size_t from = 0;;) {
    size_t at = avail.find(delimiter_, from);
    if (at == std::string_view::npos) return {at, 0};
    int m = matchAfter(pos_ + at);
    if (m != 0) return {at, m};
    from = at + 1;  // boundary text followed by something else is part of the data
  }
}

Result<size_t> MultipartReader::read(char* out, size_t cap) {
  if (state_ != State::InPart || cap == 0) return size_t(0);
  for (;;) {
    size_t avail = buf_.size() - pos_;
    auto [at, m] = findDelimiter();
    // The delimiter is left unread, since nextPart() expects to find it right at pos_.
    if (at == 0 && m == 1) {
      state_ = State::AfterPart;
      return size_t(0);
    }
    // Bytes that cannot be the start of a delimiter may go out now.
    size_t safe = at != std::string_view::npos ? at
                  : avail >= delimiter_.size() ? avail - delimiter_.size() + 1
                                               : 0;
    // With the 7-byte delimiter "\r\n--abc" and 100 bytes waiting without a match, 94 may go out
    // and 6 are held back as its possible beginning.
    if (safe > 0) {
      size_t n = std::min(safe, cap);
      std::memcpy(out, buf_.data() + pos_, n);
      pos_ += n;
      return n;
    }
    auto more = fill();
    if (!more) return fail(more.error());
    if (!*more) return fail("multipart: unexpected EOF");
  }
}

Result<std::optional<FormPart>> MultipartReader::nextPart() {
  if (state_ == State::Done) return std::optional<FormPart>{};
  if (state_ == State::InPart) {
    // A caller may ask for the next part without reading this one; the rest of its body is drained
    // here.
    char sink[kChunk];
    for (;;) {
      auto n = read(sink, sizeof sink);
      if (!n) return fail(n.error());
      if (*n == 0) break;
    }
  }
  // Find the delimiter: right here after a part, after the preamble before the first.
  for (;;) {
    auto [at, m] = findDelimiter();
    if (m == 1) {
      if (state_ != State::BeforeFirst && at != 0) return fail("multipart: bad boundary");
      pos_ += at + delimiter_.size();
      break;
    }
    // Of a preamble only the last bytes, which may begin a delimiter, are kept, so its length does
    // not add up in memory.
    if (at == std::string_view::npos && buf_.size() - pos_ > delimiter_.size()) {
      pos_ = buf_.size() - delimiter_.size();
    }
    auto more = fill();
    if (!more) return fail(more.error());
    if (!*more && findDelimiter().second != 1) return fail("multipart: NextPart: EOF");
  }
  // matchAfter() has already seen two bytes behind the delimiter. "--" there closes the form, and
  // later calls return no part.
  if (buf_.compare(pos_, 2, "--") == 0) {
    state_ = State::Done;
    return std::optional<FormPart>{};
  }
  return readHeaders();
}

Result<std::optional<FormPart>> MultipartReader::readHeaders() {
  // Transport padding may follow the boundary before its line end.
  for (;;) {
    size_t end = buf_.find("\r\n\r\n", pos_);
    if (end == std::string::npos) {
      // Limits how much is buffered while the blank line has not come.
      if (buf_.size() - pos_ > kMaxHeaderBytes) return fail("multipart: part header too large");
      auto more = fill();
      if (!more) return fail(more.error());
      if (!*more) return fail("multipart: unexpected EOF");
      continue;
    }
    std::string_view block(buf_.data() + pos_, end - pos_);
    size_t lineEnd = block.find("\r\n");
    if (lineEnd == std::string_view::npos) {
      // The boundary line ends where the headers end: a part without headers.
      lineEnd = block.size();
    }
    // The block starts with the rest of the boundary line, where only padding may stand.
    if (!trimSpace(block.substr(0, lineEnd)).empty()) return fail("multipart: bad boundary line");
    FormPart part;
    std::string_view rest = lineEnd < block.size() ? block.substr(lineEnd + 2) : std::string_view{};
    for (const auto& line : split(rest, '\n')) {
      std::string_view l = trimSpace(line);
      if (l.empty()) continue;
      size_t colon = l.find(':');
      if (colon == std::string_view::npos) return fail("multipart: malformed part header");
      part.headers.add(trimSpace(l.substr(0, colon)), trimSpace(l.substr(colon + 1)));
    }
    std::string disposition = part.headers.get("Content-Disposition");
    part.name = param(disposition, "name");
    part.filename = param(disposition, "filename");
    // The body starts after the blank line; the line end before the next boundary
    // belongs to the delimiter, not to the body.
    pos_ = end + 4;
    state_ = State::InPart;
    return std::optional<FormPart>(std::move(part));
  }
}

// 16 random bytes give a boundary of 32 hex digits, so a file that contains it by chance is
// practically ruled out. The head is built in full here; the file is read only as read() is
// called.
MultipartWriter::MultipartWriter(std::vector<std::pair<std::string, std::string>> fields, std::string fileField,
                                 std::string fileName, net::Reader& file, int64_t fileSize)
    : boundary_(hexEncode(net::randomBytes(16))), file_(file), fileSize_(fileSize) {
  for (auto& [name, value] : fields) {
    head_ += "--" + boundary_ + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
  }
  head_ += "--" + boundary_ + "\r\nContent-Disposition: form-data; name=\"" + fileField + "\"; filename=\"" +
           fileName + "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
  tail_ = "\r\n--" + boundary_ + "--\r\n";
}

// Each call serves one section only, so it may return less than cap before the end; 0 comes once
// the tail is out.
Result<size_t> MultipartWriter::read(char* buf, size_t cap) {
  if (headPos_ < head_.size()) {
    size_t n = std::min(cap, head_.size() - headPos_);
    std::memcpy(buf, head_.data() + headPos_, n);
    headPos_ += n;
    return n;
  }
  if (fileRead_ < fileSize_) {
    // No more than fileSize_ bytes are taken, even from a file that has grown, so the body keeps
    // the length of head, fileSize_ and tail. A file that is too short is an error.
    size_t want = size_t(std::min<int64_t>(int64_t(cap), fileSize_ - fileRead_));
    auto n = file_.read(buf, want);
    if (!n) return fail(n.error());
    if (*n == 0) return fail("multipart: file ended early");
    fileRead_ += int64_t(*n);
    return *n;
  }
  size_t n = std::min(cap, tail_.size() - tailPos_);
  std::memcpy(buf, tail_.data() + tailPos_, n);
  tailPos_ += n;
  return n;
}

}  // namespace cv::storage
