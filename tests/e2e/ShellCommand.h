#pragma once

#include <chrono>
#include <string>

namespace e2e {

using namespace std::chrono_literals;

/// Runs `command` with /bin/sh and returns its standard output (standard error
/// stays the test's). `status`, when given, receives the exit status (128 + the
/// signal when one ended it), or -1 when the command had to be stopped. The command and every process it starts are
/// killed after `timeout`, so a client that hangs cannot hold the test.
std::string runCommand(const std::string& command, int* status = nullptr, std::chrono::milliseconds timeout = 60s);

/// What curl gets for GET http://<host>:<port><path>, once: the status ("200"),
/// "refused" when nothing listens there, or "curl exit status <n>".
std::string httpStatusAt(const std::string& host, int port, const std::string& path);

}  // namespace e2e
