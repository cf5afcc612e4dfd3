#include "http/CreateToken.h"

#include "common/EscapeForLog.h"
#include "common/Logger.h"
#include "http/HttpReply.h"
#include "http/Server.h"
#include "http/records/Json.h"
#include "http/records/Message.h"
#include "http/records/ReplyError.h"
#include "http/records/TokenMeta.h"
#include "relay/OneToOne.h"
#include "relay/RelayErrors.h"

namespace corvane {

namespace {

/// A body is logged when it cannot be read as a token record; a few lines of
/// it show what was sent, however large it was.
constexpr std::size_t maxLoggedBodyBytes = 1024;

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
  std::shared_ptr<TokenMeta> tokenMeta;
  if (Error err = UnmarshalJSON(request.body, tokenMeta)) {
    RELAY_LOG("ERROR: CreateToken: Can't unmarshal: {}\n{}", err.message(),
              escapeForLog(request.body, maxLoggedBodyBytes));
    replyInvalidJson(w);
    co_return;
  }
  if (const char* reason = incompleteRecordReason(tokenMeta)) {
    RELAY_LOG("ERROR: CreateToken: Can't unmarshal: {}\n{}", reason, escapeForLog(request.body, maxLoggedBodyBytes));
    replyInvalidJson(w);
    co_return;
  }

  // Groups are spread over the loops: a backend that posts every token over
  // one connection must not put every pair on one core.
  auto group = OneToOne::NewOneToOne(server.registry(), server.loops().next(), tokenMeta->Token->Random);
  const Error err = server.registry().AddGroup(groupClassOf(*tokenMeta), group);
  if (!err) {
    RELAY_LOG("Group \"{}\" created.", escapeForLog(group->ID()));
    HttpReply(w, 200, nullptr);
    co_return;
  }
  // A refused group is dropped; its creation timer must never act for it.
  group->Close();
  if (err.is(ErrFreeBandwidthLimitReached) || err.is(ErrPaidBandwidthLimitReached)) {
    HttpReply(w, 503, nullptr);
    co_return;
  }
  RELAY_LOG("ERROR while adding group: {}", err.message());
  ReplyError replyError = NewReplyError("invalid_value", "token");
  replyError.SetHelper(err.message());
  HttpReply(w, 400, replyError.toJson());
}

}  // namespace corvane
