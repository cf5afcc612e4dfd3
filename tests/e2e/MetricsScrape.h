#pragma once

#include <chrono>
#include <map>
#include <string>

namespace e2e {

/// The samples of one "/relayMetrics" reply, by name with its labels as
/// written ("relay_pair_ends_total{reason=\"first_closed\"}").
using MetricSamples = std::map<std::string, double>;

MetricSamples parseMetrics(const std::string& exposition);
MetricSamples scrapeMetrics(int port);

/// Waits until every sample of `expected` reads its value, for at most
/// `timeout`; returns the last scrape (compare it to see what differed).
MetricSamples waitForMetrics(int port, const MetricSamples& expected,
                             std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace e2e
