// The one translation unit that compiles Boost.Asio's implementation. g++ 12 at -O2 takes the
// thread-info pointer of its scheduler, which a running thread always has, for a possible null.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <boost/asio/impl/src.hpp>
#pragma GCC diagnostic pop
