#pragma once
// Reads through Beast's parser without letting it throw. Beast stores each field's offsets
// in 16 bits and throws std::length_error for a field value over about 64 KiB, even within
// the parser's header limit, so one long header from a peer would escape as an exception.
// Those failures come back as http::error::header_limit instead.
//
// Internal to net/: only net/*.cpp include it, which keeps Beast out of every other file.
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include <exception>

namespace cv::net::beast_read {

template <class Stream, class Buffer, class Parser>
void header(Stream& stream, Buffer& buffer, Parser& parser, boost::system::error_code& ec) {
  try {
    boost::beast::http::read_header(stream, buffer, parser, ec);
  } catch (const std::exception&) {
    ec = boost::beast::http::error::header_limit;
  }
}

template <class Stream, class Buffer, class Parser>
void some(Stream& stream, Buffer& buffer, Parser& parser, boost::system::error_code& ec) {
  try {
    boost::beast::http::read_some(stream, buffer, parser, ec);
  } catch (const std::exception&) {
    ec = boost::beast::http::error::header_limit;  // a chunked body's trailer fields
  }
}

}  // namespace cv::net::beast_read
