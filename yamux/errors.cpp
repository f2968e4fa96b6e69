/*
 * Defines the session and stream errors as accessors over function-local statics, so each is built
 * once, on first use, even when threads race or another file's static initialiser asks for it.
 */
#include "yamux/errors.hpp"

namespace cv::yamux {

// Expands to a whole function definition, so its uses take no semicolon.
#define CV_YAMUX_SENTINEL(name, text)                    \
  const Error& name() {                                 \
    static const Error e = Error::sentinel(text);       \
    return e;                                           \
  }

CV_YAMUX_SENTINEL(errSessionShutdown, "yamux: session shutdown")
CV_YAMUX_SENTINEL(errStreamReset, "yamux: stream reset")
CV_YAMUX_SENTINEL(errStreamClosed, "yamux: stream closed")
CV_YAMUX_SENTINEL(errRemoteGoAway, "yamux: remote end is not accepting connections")
CV_YAMUX_SENTINEL(errProtocol, "yamux: protocol error")
CV_YAMUX_SENTINEL(errWriteTimeout, "yamux: connection write timeout")
CV_YAMUX_SENTINEL(errKeepAliveFailed, "yamux: keepalive failed")

#undef CV_YAMUX_SENTINEL

}  // namespace cv::yamux
