#pragma once
// The errors a yamux session and its streams report; compare with Error::is.
#include "base/error.hpp"

namespace cv::yamux {

const Error& errSessionShutdown();  // "yamux: session shutdown"
const Error& errStreamReset();      // "yamux: stream reset"
const Error& errStreamClosed();     // "yamux: stream closed"
const Error& errRemoteGoAway();     // "yamux: remote end is not accepting connections"
const Error& errProtocol();         // the peer broke the protocol; wrapped with what it did
const Error& errWriteTimeout();     // "yamux: connection write timeout"
const Error& errKeepAliveFailed();  // "yamux: keepalive failed"

}  // namespace cv::yamux
