// The one translation unit that compiles Asio's and Beast's implementation
// (the rest of the build includes their headers with separate compilation on).
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
