/*
 * Answers a metrics request with one text built in memory from three sources: the group registry,
 * the counters summed over the event loops, and the build version. The handler fills an
 * `Exposition` family by family, and sends the text only once the last family is in it. Nothing is
 * kept between requests, so each one reads the numbers afresh.
 */
#include "http/RelayMetrics.h"

#include <fmt/format.h>

#include <iterator>
#include <string_view>

#include "common/RelayVersion.h"
#include "http/Server.h"
#include "relay/LoopCounters.h"

namespace corvane {

namespace {

/// Writes metric families in the text exposition format.
class Exposition {
 public:
  // Must come directly before the samples of its family, since the format expects a family's lines
  // in one group. The name is written twice, once for each of the two header lines.
  void family(std::string_view name, std::string_view type, std::string_view help) {
    fmt::format_to(std::back_inserter(text_), "# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
  }
  // `labels` is the finished text between the braces, inserted without escaping, so callers must
  // pass values free of quotes, backslashes and line breaks. In the format string `{{` and `}}`
  // stand for literal braces: the name `relay_limited_total`, labels `limit="x"` and value 3 give
  // `relay_limited_total{limit="x"} 3`.
  template <class Value>
  void sample(std::string_view name, std::string_view labels, Value value) {
    if (labels.empty()) {
      fmt::format_to(std::back_inserter(text_), "{} {}\n", name, value);
    } else {
      fmt::format_to(std::back_inserter(text_), "{}{{{}}} {}\n", name, labels, value);
    }
  }
  // For a family with exactly one unlabelled sample; one with labels calls `family` once and then
  // `sample` per label set.
  template <class Value>
  void single(std::string_view name, std::string_view type, std::string_view help, Value value) {
    family(name, type, help);
    sample(name, {}, value);
  }
  [[nodiscard]] std::string str() const { return fmt::to_string(text_); }

 private:
  fmt::memory_buffer text_;
};

void writeRelayTotals(Exposition& out, const RelayTotals& totals) {
  out.single("relay_pairs_active", "gauge", "Pairs relaying now.", totals.pairsActive);
  out.single("relay_parties_waiting", "gauge", "Parties that joined a group and wait for their partner.",
             totals.partiesWaiting);
  const RelayCounters& counters = totals.counters;
  out.single("relay_pairs_total", "counter", "Pairs that started relaying.", counters.pairs);
  out.family("relay_pair_ends_total", "counter", "Pairs and unpaired groups that ended, by reason.");
  // The index serves as both enum value and array position, so the reasons must count up from 0
  // without gaps to `endReasonCount`. A reason that never occurred is written too, with the value
  // 0, so its series exists from the first scrape. The loops below rely on the same layout.
  for (std::size_t reason = 0; reason < endReasonCount; ++reason) {
    out.sample("relay_pair_ends_total",
               fmt::format("reason=\"{}\"", endReasonName(static_cast<EndReason>(reason))), counters.pairEnds[reason]);
  }
  out.single("relay_relayed_bytes_total", "counter", "Bytes delivered to parties, both ways.", counters.relayedBytes);
  out.family("relay_groups_refused_total", "counter", "Token posts refused, by group class and reason.");
  // One sample per pair of class and reason: 2 classes and 3 reasons, say, would give 6 lines
  // under the one family header.
  for (std::size_t groupClass = 0; groupClass < groupClassCount; ++groupClass) {
    for (std::size_t reason = 0; reason < groupRefusalCount; ++reason) {
      out.sample("relay_groups_refused_total",
                 fmt::format("class=\"{}\",reason=\"{}\"", groupClassName(static_cast<GroupClass>(groupClass)),
                             groupRefusalName(static_cast<GroupRefusal>(reason))),
                 counters.groupsRefused[groupClass][reason]);
    }
  }
  out.family("relay_joins_refused_total", "counter", "Party connections turned away, by reason.");
  for (std::size_t reason = 0; reason < joinRefusalCount; ++reason) {
    out.sample("relay_joins_refused_total",
               fmt::format("reason=\"{}\"", joinRefusalName(static_cast<JoinRefusal>(reason))),
               counters.joinsRefused[reason]);
  }
  out.single("relay_tls_handshake_failures_total", "counter", "TLS handshakes that failed.",
             counters.tlsHandshakeFailures);
  out.single("relay_accept_errors_total", "counter", "Failed accepts of new connections.", counters.acceptErrors);
  out.family("relay_limited_total", "counter", "Requests and joins refused by a per-address limit, by limit.");
  for (std::size_t limit = 0; limit < addressLimitCount; ++limit) {
    out.sample("relay_limited_total",
               fmt::format("limit=\"{}\"", addressLimitName(static_cast<AddressLimit>(limit))),
               counters.limited[limit]);
  }
}

void writeBuildInfo(Exposition& out) {
  out.family("relay_build_info", "gauge", "The relay's version, as a label; the value is always 1.");
  out.sample("relay_build_info", fmt::format("version=\"{}\"", relayVersion()), 1);
}

}  // namespace

boost::asio::awaitable<void> RelayMetrics(Server& server, HttpExchange& exchange) {
  // Bound by position: the names here must follow the field order of what `counts` returns.
  const auto [free, paid] = server.registry().counts();
  Exposition out;
  out.single("relay_free_subscribers", "gauge", "Active free subscribers.", free);
  out.single("relay_paid_subscribers", "gauge", "Active paid subscribers.", paid);
  // Read separately from the registry's counts above, so the gauges and the totals may differ by
  // whatever happened in between.
  writeRelayTotals(out, LoopCounters::sum(server.loops()));
  writeBuildInfo(out);
  exchange.response().writeHeader(200);
  exchange.response().write(out.str());
  co_return;
}

}  // namespace corvane
