#include "http/CreateToken.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "common/EscapeForLog.h"
#include "common/Logger.h"
#include "http/HttpReply.h"
#include "http/Server.h"
#include "http/records/Json.h"
#include "http/records/Message.h"
#include "http/records/ReplyError.h"
#include "http/records/TokenMeta.h"
#include "relay/LoopCounters.h"
#include "relay/Pair.h"
#include "relay/RelayErrors.h"

namespace corvane {

namespace {

/// A token's random part names its group in every log line and is what both
/// parties put in their request path: one that a log line cannot show whole
/// could not be told from another, and no real backend sends one this long.
constexpr std::size_t maxTokenRandomBytes = maxLoggedTextBytes;
constexpr int unauthorized = 401;
constexpr int tooManyRequests = 429;

/// A record that cannot form a group: no identity, or no way to class it free or paid.
const char* incompleteRecordReason(const std::shared_ptr<TokenMeta>& tokenMeta) {
  if (!tokenMeta) {
    return "no token record";
  }
  if (!tokenMeta->Token) {
    return "token record without \"token\"";
  }
  if (!tokenMeta->CallerSubscription || !tokenMeta->HostSubscription) {
    return "token record without \"caller_subscription\" or \"host_subscription\"";
  }
  return nullptr;
}

void replyInvalidJson(ResponseWriter& w) {
  HttpReply(w, 400, Message::withHelper("Invalid or non-conforming JSON.").toJson());
}

/// A token that cannot be registered, answered in the layout of the other
/// refused tokens.
void replyInvalidToken(ResponseWriter& w, const std::string& reason) {
  RELAY_LOG("ERROR while adding group: {}", reason);
  ReplyError replyError = NewReplyError("invalid_value", "token");
  replyError.SetHelper(reason);
  HttpReply(w, 400, replyError.toJson());
}

const char* keyRefusalReason(TokenApiKey::Check check) {
  switch (check) {
    case TokenApiKey::Check::Missing:
      return "no API key";
    case TokenApiKey::Check::NotBearer:
      return "the Authorization header is not \"Bearer <key>\"";
    case TokenApiKey::Check::Wrong:
      return "wrong API key";
    case TokenApiKey::Check::Admitted:
      break;
  }
  RELAY_FATAL("token API key: a refusal without a reason");
}

/// Checks the post's API key: a refused post is answered 401 and logged,
/// never with the key it named.
bool keyAdmits(const TokenApiKey& key, const HttpRequest& request, ResponseWriter& w) {
  const TokenApiKey::Check check = key.check(request.authorization);
  if (check == TokenApiKey::Check::Admitted) {
    return true;
  }
  RELAY_LOG("Token post from {} refused: {}.", request.remoteAddress, keyRefusalReason(check));
  w.setHeader("WWW-Authenticate", "Bearer");
  HttpReply(w, unauthorized, Message::withHelper("A valid API key is required to post tokens.").toJson());
  return false;
}

/// Takes the post from its address's token bucket; an empty bucket is
/// answered 429 with the seconds until the next post may come.
bool rateAdmits(Server& server, const HttpRequest& request, ResponseWriter& w, LoopCounters& counters) {
  const TokenRateLimiter::Verdict verdict = server.tokenRateLimiter().take(request.clientAddress);
  if (verdict.admitted) {
    return true;
  }
  counters.limited(AddressLimit::TokenRate);
  if (verdict.notice) {
    RELAY_LOG("Token rate limit reached for {}.", request.clientAddress.to_string());
  }
  w.setHeader("Retry-After", std::to_string(verdict.retryAfter.count()));
  HttpReply(w, tooManyRequests, Message::withHelper("Too many tokens posted from this address.").toJson());
  return false;
}

GroupRefusal refusalOf(const Error& err) {
  if (err.is(ErrFreeBandwidthLimitReached) || err.is(ErrPaidBandwidthLimitReached)) {
    return GroupRefusal::BandwidthLimit;
  }
  if (err.is(ErrDraining)) {
    return GroupRefusal::Draining;
  }
  return err.is(ErrGroupExists) ? GroupRefusal::Duplicate : GroupRefusal::Invalid;
}

}  // namespace

GroupClass groupClassOf(const TokenMeta& tokenMeta) {
  constexpr std::int64_t freeSubscriptionType = 1;
  return tokenMeta.HighestSubscription()->Type == freeSubscriptionType ? GroupClass::Free : GroupClass::Paid;
}

boost::asio::awaitable<void> CreateToken(Server& server, HttpExchange& exchange) {
  ResponseWriter& w = exchange.response();
  const HttpRequest& request = exchange.request();
  if (request.method != "POST") {
    HttpReply(w, 405, nullptr);
    co_return;
  }
  const boost::asio::any_io_executor here = co_await boost::asio::this_coro::executor;
  LoopCounters& counters = LoopCounters::of(here);
  // The key first: posts without it cannot spend the bucket of the backend
  // that shares their address.
  if (!keyAdmits(server.tokenApiKey(), request, w) || !rateAdmits(server, request, w, counters)) {
    co_return;
  }
  std::shared_ptr<TokenMeta> tokenMeta;
  if (Error err = UnmarshalJSON(request.body, tokenMeta)) {
    RELAY_LOG("ERROR: CreateToken: Can't unmarshal: {}\n{}", err.message(),
              escapeForLog(request.body));
    replyInvalidJson(w);
    co_return;
  }
  if (const char* reason = incompleteRecordReason(tokenMeta)) {
    RELAY_LOG("ERROR: CreateToken: Can't unmarshal: {}\n{}", reason, escapeForLog(request.body));
    replyInvalidJson(w);
    co_return;
  }

  const GroupClass groupClass = groupClassOf(*tokenMeta);
  if (tokenMeta->Token->Random.size() > maxTokenRandomBytes) {
    counters.groupRefused(groupClass, GroupRefusal::Invalid);
    replyInvalidToken(w, fmt::format("Token random is longer than {} bytes.", maxTokenRandomBytes));
    co_return;
  }

  // Made on this loop, where its creation time-out runs; the group lives on
  // the loop of its first party, which the listener spreads over the loops,
  // so a backend that posts every token over one connection does not put
  // every pair on one core.
#ifdef _WIN32
  // One loop on Windows: the group gets a strand of its own.
  const SerialExecutor loop = server.loops().next();
#else
  const SerialExecutor loop =
      static_cast<boost::asio::io_context&>(boost::asio::query(here, boost::asio::execution::context)).get_executor();
#endif
  auto group = Pair::create(server.registry(), loop, tokenMeta->Token->Random);
  const Error err = server.registry().AddGroup(groupClass, group);
  if (!err) {
    RELAY_LOG("Group \"{}\" created.", escapeForLog(group->ID()));
    HttpReply(w, 200, nullptr);
    co_return;
  }
  // A refused group is dropped; its creation timer must never act for it.
  group->close();
  counters.groupRefused(groupClass, refusalOf(err));
  if (err.is(ErrFreeBandwidthLimitReached) || err.is(ErrPaidBandwidthLimitReached)) {
    HttpReply(w, 503, nullptr);
    co_return;
  }
  if (err.is(ErrDraining)) {
    // Refused as a full relay is, and said why: the backend picks another relay.
    HttpReply(w, 503, Message::withHelper(err.message()).toJson());
    co_return;
  }
  replyInvalidToken(w, err.message());
}

}  // namespace corvane
