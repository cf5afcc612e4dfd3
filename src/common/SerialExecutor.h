#pragma once

#include <boost/asio/io_context.hpp>
#ifdef _WIN32
#include <boost/asio/strand.hpp>
#endif

namespace corvane {

/// Runs the handlers of one HTTP connection, one group or the server's own
/// tasks one at a time, never two at once.
///
/// On Linux each event loop is run by one thread, so the loop's own executor
/// is enough and the data path pays for no strand. On Windows a socket stays
/// on the completion port it was made on, so every thread runs the one loop
/// and a strand of that loop keeps each connection's and group's work serial.
#ifdef _WIN32
using SerialExecutor = boost::asio::strand<boost::asio::io_context::executor_type>;
#else
using SerialExecutor = boost::asio::io_context::executor_type;
#endif

}  // namespace corvane
