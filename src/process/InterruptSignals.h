#pragma once

#include <boost/asio/signal_set.hpp>

namespace corvane {

/// Subscribes `signals` to the stop signals: the console's interrupt SIGINT,
/// SIGTERM (a service manager's stop), and on Windows also SIGBREAK, which the
/// C runtime raises for control-break as it raises SIGINT for control-c.
void addInterruptSignals(boost::asio::signal_set& signals);

}  // namespace corvane
