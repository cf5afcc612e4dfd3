/*
 * Registers the command-line options, reads some back by long name, and maps others to the
 * configuration keys they replace. The long name is the only link between the three, so a rename
 * has to be made in each place that uses it.
 */
#include "process/RelayOptions.h"

namespace corvane {

RelayOptions::RelayOptions() {
  options_.addText("config", 'c', "Path to configuration file.");
  options_.addInteger("port", 'p', "Port to run the service on.");
  options_.addInteger("bandwidth", '\0', "Server interface bandwidth (in bits/s).");
  // Text rather than an integer, because the value may carry a percent sign.
  options_.addText("allowed", '\0', "Maximum interface capacity available for Relay (in % or bits/s).");
  options_.addText("interval", '\0', "Relay sampling interval (string, ex. \"1s\").");
  options_.addInteger("samples", '\0', "Determines number of samples in given unit time to base conclusions on.");
  options_.addText("block", '\0', "Threshold at which free clients are not allowed to enter.");
  options_.addText("cutoff", '\0', "Threshold at which free clients get disconnected.");
  options_.addText("auth", '\0', "Authorization timeout.");
  options_.addText("join", '\0', "Join timeout.");
  options_.addText("drain", '\0', "Drain timeout: how long a drain waits for the last group (0: no limit).");
  options_.addText("bind", '\0', "Addresses to listen on, separated by commas (default: every address).");
  options_.addInteger("threads", '\0', "Threads serving the relay (0: one per core).");
  options_.addText("logfile", '\0', "Path to logfile.");
  options_.addFlag("version", "Print the version and exit.");
  options_.addFlag("check-config",
                   "Load and check the configuration (and the TLS key pair) as a start would, print it and exit.");
}

std::string RelayOptions::text(const char* longName) const {
  const OptionSet::Option* option = options_.find(longName);
  // A name that was not registered reads as an empty string, with no error; for "logfile" that
  // means no log file is opened.
  return option == nullptr ? std::string() : option->text;
}

bool RelayOptions::flag(const char* longName) const {
  const OptionSet::Option* option = options_.find(longName);
  // Tells whether the flag was given; an unregistered name counts as not given.
  return option != nullptr && option->given;
}

const OptionOverrides& overrides() {
  // Built on the first call and kept until the process ends, so the returned reference stays
  // valid.
  static const OptionOverrides table{
      {"port", "port"},
      {"bandwidth", "max_bandwidth"},
      {"allowed", "allowed_bandwidth"},
      {"interval", "sampling_interval"},
      {"samples", "samples_count"},
      {"auth", "auth_timeout"},
      {"join", "join_timeout"},
      {"drain", "drain_timeout"},
      {"bind", "bind"},
      {"threads", "threads"},
  };
  return table;
}

}  // namespace corvane
