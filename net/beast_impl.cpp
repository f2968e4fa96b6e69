// The one translation unit that compiles Boost.Asio, Asio SSL and Beast. Every other
// net/*.cpp includes their headers only (separate compilation, set in CMakeLists.txt),
// which keeps each of those files several seconds faster to build.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
