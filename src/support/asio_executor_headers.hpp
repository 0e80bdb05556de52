#pragma once

// Included before anything else in every optimised translation unit (cmake/KelvoOptions.cmake).
// Asio 1.81's type-erased executor (any_executor's equal_ex and execute_ex) reads its target
// through a pointer whose type its own table already checked; g++ 12 at -O2 cannot see that and
// flags the read as a possible null dereference in Asio's executors and, for strands, in the
// shared_ptr they compare. Those headers are taken in here, once, with that one warning off for
// their own text; code of this project that dereferences a null pointer is still flagged.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <memory>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#pragma GCC diagnostic pop
