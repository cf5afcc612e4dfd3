// corvane-bench: drives pairs of connections through the relay or a plain TCP
// proxy on loopback and measures throughput, latency, memory and set-up rate.
#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <exception>

#include "Options.h"
#include "Workloads.h"

namespace {

void onTimeLimit(int) {
  static const char message[] = "corvane-bench: --timeout reached, giving up\n";
  [[maybe_unused]] const auto written = write(STDERR_FILENO, message, sizeof message - 1);
  _exit(3);
}

/// Every pair holds two descriptors here (and two in the target).
void raiseOpenFilesLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<bench::Options> options = bench::parseOptions(argc, argv);
  if (!options) return 2;

  boost::system::error_code addressError;
  const auto address = boost::asio::ip::make_address(options->host, addressError);
  if (addressError || !address.is_loopback()) {
    std::fprintf(stderr, "--host must be a loopback address, not %s\n", options->host.c_str());
    return 2;
  }

  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGALRM, onTimeLimit);
  alarm(static_cast<unsigned>(std::ceil(options->timeout)));
  raiseOpenFilesLimit();

  try {
    bench::Bench bench(*options);
    return bench::runWorkload(bench);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "corvane-bench: %s\n", error.what());
    return 2;
  }
}
