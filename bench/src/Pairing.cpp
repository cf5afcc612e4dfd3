/*
 * Joins pairs of connections through the target and runs checked exchanges over them. For a relay,
 * establish posts a token, connects both parties with the same request and waits for a sync packet
 * on each. For a proxy, the caller sends its pair id through, and the accept loop uses that id to
 * match the incoming connection to the waiting pair. Failures travel as strings, empty meaning
 * success. A deadline closes the pair's sockets, which makes the suspended operation fail and the
 * coroutine return. With a proxy, startAcceptor has to run before establish, or nothing accepts
 * the host side.
 */
#include "Pairing.h"

#include <openssl/ssl.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <random>
#include <stdexcept>

namespace bench {
namespace {

// Errors come back as the first tuple element instead of being thrown, so a closed socket or a
// cancelled timer is an ordinary result in these coroutines.
constexpr auto token = asio::as_tuple(asio::use_awaitable);
constexpr std::array<char, 7> syncPacket{'\xC0', '\xFF', '\xEE', '\x17', '\x00', '\x00', '\x00'};
constexpr std::array<char, 4> pairMagic{'C', 'V', 'B', 'P'};
constexpr std::size_t pairHeaderSize = 8;

// Four magic bytes, then the id with its lowest byte first, independent of the machine's byte
// order: id 258 (0x102) ends in the bytes 02 01 00 00. readPairHeader decodes the same layout.
std::array<char, pairHeaderSize> pairHeader(std::uint32_t id) {
  std::array<char, pairHeaderSize> header{};
  std::memcpy(header.data(), pairMagic.data(), pairMagic.size());
  for (int i = 0; i < 4; ++i) header[4 + i] = static_cast<char>(id >> (8 * i) & 0xFF);
  return header;
}

// Atomic because TLS parties run on several I/O threads. Relaxed order is enough for a plain count
// that guards no other data.
std::atomic<std::uint64_t> ticketsReceived{0};

/// Called for every session ticket a server sends after the handshake; nothing is kept.
int countTicket(SSL*, SSL_SESSION*) {
  ticketsReceived.fetch_add(1, std::memory_order_relaxed);
  // Zero tells OpenSSL that no reference to the session was kept, so the library releases it
  // itself. Returning 1 would leak one session per ticket.
  return 0;
}

/// The one TLS setting every target gets: offering nothing else leaves the
/// server no choice, whatever its own defaults are. Tickets are neither asked
/// for nor used; those a server sends anyway are counted.
void configureTls(asio::ssl::context& tls) {
  tls.set_verify_mode(asio::ssl::verify_none);
  SSL_CTX* native = tls.native_handle();
  // Equal minimum and maximum versions pin TLS 1.3. A library that lacks one of these settings
  // stops the run here instead of measuring something else.
  const bool ok = SSL_CTX_set_min_proto_version(native, TLS1_3_VERSION) == 1 &&
                  SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION) == 1 &&
                  SSL_CTX_set_ciphersuites(native, "TLS_AES_128_GCM_SHA256") == 1 &&
                  SSL_CTX_set1_groups_list(native, "X25519") == 1;
  if (!ok) throw std::runtime_error("the TLS library refuses TLS 1.3 with TLS_AES_128_GCM_SHA256 and X25519");
  SSL_CTX_set_options(native, SSL_OP_NO_TICKET);
  // OpenSSL calls the new-session callback on a client only if client caching is on. The second
  // flag keeps the sessions out of the internal cache, so they don't add to this process's memory.
  SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(native, countTicket);
}

// Lets header names be searched whatever case the relay sends. The lambda takes unsigned char
// because tolower is undefined for negative values.
std::string lowerCase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Clock and process id are mixed into the random bits, so runs still differ if random_device
// repeats itself. The result is 16 hex digits, and the 17th byte of the buffer is the terminator.
std::string makeRunId() {
  std::random_device device;
  const auto value = (static_cast<std::uint64_t>(device()) << 32 | device()) ^
                     static_cast<std::uint64_t>(Clock::now().time_since_epoch().count()) ^ static_cast<std::uint64_t>(getpid());
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
  return text;
}

// Reads exactly the packet's seven bytes, so payload that follows stays in the stream for the next
// read.
asio::awaitable<std::string> readSync(Party& party, const char* who) {
  std::array<char, syncPacket.size()> received{};
  if (const error_code error = co_await party.readExactly(asio::buffer(received)))
    co_return std::string(who) + " waiting for the sync packet: " + error.message();
  if (received != syncPacket) co_return std::string(who) + " got no sync packet first";
  co_return "";
}

asio::awaitable<std::string> joinRelay(Bench& bench, Pair& pair, TokenClient& tokens) {
  // Run id and pair id together make the name, for instance "b00000000000000ab-7" for pair 7. It
  // holds only letters, digits and a hyphen, so it goes into the JSON body and the request path
  // without escaping.
  const std::string random = "b" + bench.runId + "-" + std::to_string(pair.id);
  // The token has to be accepted before either party connects, since both requests name it.
  if (std::string error = co_await tokens.post(random, seconds(bench.options.pairTimeout)); !error.empty())
    co_return "token: " + error;
  const std::string request = "GET /2024-01-01/tokens/" + random + " HTTP/1.1\r\nHost: relay\r\n\r\n";

  // The first party asks before the second connects, so it is usually the one
  // that joins first; the relay syncs both either way.
  if (const error_code error = co_await pair.caller.connect(bench.front)) co_return "caller connect: " + error.message();
  if (bench.options.tls) {
    if (const error_code error = co_await pair.caller.startTls(bench.tls))
      co_return "caller TLS handshake: " + error.message();
  }
  if (const error_code error = co_await pair.caller.writeAll(asio::buffer(request)))
    co_return "caller request: " + error.message();
  if (const error_code error = co_await pair.host.connect(bench.front)) co_return "host connect: " + error.message();
  if (bench.options.hostTls) {
    if (const error_code error = co_await pair.host.startTls(bench.tls))
      co_return "host TLS handshake: " + error.message();
  }
  if (const error_code error = co_await pair.host.writeAll(asio::buffer(request)))
    co_return "host request: " + error.message();

  // Both syncs are read after both requests are out. Waiting for the caller's sync before
  // connecting the host would hold back the very party that completes the pair.
  if (std::string error = co_await readSync(pair.caller, "caller"); !error.empty()) co_return error;
  co_return co_await readSync(pair.host, "host");
}

// Runs on the caller's worker, the thread that owns awaitingHost, so the table needs no lock.
asio::awaitable<std::string> joinProxy(Bench& bench, std::shared_ptr<Pair> pair) {
  Worker& worker = pair->callerWorker;
  // Registered before the header goes out, because the proxy may deliver the host side before this
  // coroutine resumes. The table's shared pointer also keeps the pair alive meanwhile.
  worker.awaitingHost[pair->id] = pair;
  const auto header = pairHeader(pair->id);
  std::string error;
  if (const error_code failed = co_await pair->caller.connect(bench.front)) error = "caller connect: " + failed.message();
  if (error.empty() && bench.options.tls) {
    // TLS ends at the proxy, which speaks plain TCP to the host side.
    if (const error_code failed = co_await pair->caller.startTls(bench.tls))
      error = "caller TLS handshake: " + failed.message();
  }
  if (error.empty()) {
    if (const error_code failed = co_await pair->caller.writeAll(asio::buffer(header))) {
      error = "caller header: " + failed.message();
    } else {
      // The acceptor hands the host side over on this thread and cancels the wait.
      while (!pair->hostAttached && !pair->timedOut) {
        pair->hostArrival.expires_at(Clock::time_point::max());
        co_await pair->hostArrival.async_wait(token);
      }
      if (!pair->hostAttached) error = "the proxy never connected the host side";
    }
  }
  // After a normal arrival the entry is already gone and this does nothing. After a failure it
  // makes a late host side find no pair, so its descriptor is closed instead of attached.
  worker.awaitingHost.erase(pair->id);
  if (!error.empty()) co_return error;

  // The host echoes the header, so the caller knows the pair is whole.
  if (const error_code failed = co_await pair->host.writeAll(asio::buffer(header)))
    co_return "host header echo: " + failed.message();
  std::array<char, pairHeaderSize> echoed{};
  if (const error_code failed = co_await pair->caller.readExactly(asio::buffer(echoed)))
    co_return "caller waiting for the header echo: " + failed.message();
  if (echoed != header) co_return "the header echo differs";
  co_return "";
}

// Takes the socket by value, so an early return closes it. Only a complete header with the right
// magic leads to the hand-over below.
asio::awaitable<void> readPairHeader(Bench& bench, tcp::socket socket) {
  // Listed so that stopping the run closes it; it leaves the list however this ends.
  struct Listed {
    Bench& bench;
    tcp::socket* socket;
    ~Listed() { bench.unmatchedHosts.erase(socket); }
  } listed{bench, &socket};
  bench.unmatchedHosts.insert(&socket);
  Deadline deadline(co_await asio::this_coro::executor);
  // Without this bound, a connection that stays silent would hold its descriptor and this
  // coroutine for the rest of the run.
  deadline.arm(seconds(bench.options.pairTimeout), [&socket] {
    error_code ignored;
    socket.close(ignored);
  });
  std::array<char, pairHeaderSize> header{};
  auto [error, size] = co_await asio::async_read(socket, asio::buffer(header), token);
  deadline.disarm();
  if (error) {
    if (!bench.stopping) bench.failures.add("accepted a host side that sent no pair header: " + error.message());
    co_return;
  }
  if (std::memcmp(header.data(), pairMagic.data(), pairMagic.size()) != 0) {
    bench.failures.add("accepted a host side with a wrong pair header");
    co_return;
  }
  std::uint32_t id = 0;
  // The step through unsigned char prevents sign extension: where char is signed, a byte of 0xC8
  // would otherwise widen to 0xFFFFFFC8 and corrupt the higher bytes of the id.
  for (int i = 0; i < 4; ++i) id |= static_cast<std::uint32_t>(static_cast<unsigned char>(header[4 + i])) << (8 * i);

  // The descriptor moves to the pair's threads; the pair's table lives on the caller's.
  const tcp protocol = socket.local_endpoint(error).protocol();
  // From here the local socket no longer closes the descriptor. Each path through the handler
  // below either closes it or gives it to the pair's socket.
  const int fd = socket.release(error);
  if (error) co_return;
  Worker& callers = bench.callerWorker(id);
  asio::post(callers.context, [&bench, &callers, id, fd, protocol] {
    // A second connection with the same id also ends up here without an entry, since the first one
    // removed it, and is closed like a late one.
    const auto found = callers.awaitingHost.find(id);
    if (found == callers.awaitingHost.end()) {
      ::close(fd);
      if (!bench.stopping) bench.failures.add("host side for pair " + std::to_string(id) + " came after its caller gave up");
      return;
    }
    const std::shared_ptr<Pair> pair = found->second;
    callers.awaitingHost.erase(found);
    // An Asio socket is tied to its io_context, so the descriptor is wrapped anew for the host's
    // worker instead of moving the accepted socket object.
    tcp::socket adopted(pair->hostWorker.context);
    error_code assignError;
    adopted.assign(protocol, fd, assignError);
    if (assignError) {
      ::close(fd);
      return;
    }
    pair->host.attach(std::move(adopted));
    // Set before the cancel, so the woken loop in joinProxy sees it and stops waiting.
    pair->hostAttached = true;
    pair->hostArrival.cancel();
  });
}

// Starts one coroutine per accepted connection, so a peer that is slow to send its header doesn't
// hold up the next accept.
asio::awaitable<void> acceptLoop(Bench& bench) {
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer pause(executor);
  int consecutiveErrors = 0;
  while (!bench.stopping) {
    auto [error, socket] = co_await bench.acceptor->async_accept(token);
    if (bench.stopping || error == asio::error::operation_aborted) co_return;
    if (error) {
      // Out of descriptors, say: wait a little instead of spinning, and give up eventually.
      if (++consecutiveErrors > 200) {
        bench.failures.add("accepting host sides: " + error.message());
        co_return;
      }
      pause.expires_after(std::chrono::milliseconds(10));
      co_await pause.async_wait(token);
      continue;
    }
    consecutiveErrors = 0;
    // The same executor keeps the header readers on the acceptor's worker, the only thread that
    // may touch unmatchedHosts.
    asio::co_spawn(executor, readPairHeader(bench, std::move(socket)), asio::detached);
  }
}

}  // namespace

// Options is the first member, so it is filled before runtime and pattern read it; moving it down
// in the struct would break that. The pattern's size follows the largest block in use, 262144 with
// the defaults. A host that isn't an address makes make_address throw.
Bench::Bench(Options chosen)
    : options(std::move(chosen)),
      runtime(options.threads),
      pattern(std::max<std::size_t>({options.bufferSize, options.messageSize, 4096})),
      runId(makeRunId()) {
  configureTls(tls);
  const auto address = asio::ip::make_address(options.host);
  front = tcp::endpoint(address, options.port);
  back = tcp::endpoint(address, options.backPort);
}

TokenClient::TokenClient(asio::io_context& context, tcp::endpoint relay)
    : socket_(context), relay_(relay), deadline_(context.get_executor()) {}

// Also drops buffered bytes, so the rest of an old reply can't be taken for the start of one on
// the next connection.
void TokenClient::close() {
  error_code ignored;
  socket_.close(ignored);
  connected_ = false;
  received_.clear();
}

// Calls on one client must not overlap, because the socket, the receive buffer and the deadline
// are shared between them.
asio::awaitable<std::string> TokenClient::post(const std::string& random, Clock::duration timeout) {
  const std::string body = R"({"token": {"id": "t1", "random": ")" + random +
                           R"(", "created_at": 1700000000}, "caller_subscription": {"type": 2, "name": "c"}, )"
                           R"("host_subscription": {"type": 2}})";
  const std::string request = "POST /2024-01-01/tokens HTTP/1.1\r\nHost: relay\r\nContent-Type: application/json\r\n"
                              "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  expired_ = false;
  // Closing the socket makes the pending operation fail; expired_ then stops the retry and marks
  // the message as a timeout.
  deadline_.arm(timeout, [this] {
    expired_ = true;
    close();
  });
  std::string error;
  // A kept-alive connection the relay closed meanwhile fails at once; one retry on a new one.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const bool reused = connected_;
    if (!connected_) {
      auto [failed] = co_await socket_.async_connect(relay_, token);
      if (failed) {
        error = "connect: " + failed.message();
        break;
      }
      socket_.set_option(tcp::no_delay(true), failed);
      connected_ = true;
    }
    error = co_await exchange(request);
    // A retry happens only if a reused connection failed without a status line. An error that
    // begins with "HTTP/" is the relay's own answer, and asking again would just post the token
    // twice.
    if (error.empty() || !reused || expired_ || error.rfind("HTTP/", 0) == 0) break;
  }
  if (expired_) error += " (timed out)";
  deadline_.disarm();
  co_return error;
}

// Sends one request and reads until the header and Content-Length bytes of body are buffered.
// Transport errors and unusable replies close the connection, while a complete reply with another
// status leaves it open unless the relay asked to close.
asio::awaitable<std::string> TokenClient::exchange(const std::string& request) {
  if (auto [error, size] = co_await asio::async_write(socket_, asio::buffer(request), token); error) {
    close();
    co_return "send: " + error.message();
  }
  std::array<char, 4096> chunk{};
  std::size_t headerEnd = std::string::npos;
  std::size_t contentLength = 0;
  for (int reads = 0;; ++reads) {
    if (headerEnd == std::string::npos) {
      headerEnd = received_.find("\r\n\r\n");
      if (headerEnd != std::string::npos) {
        // The slice keeps the line break that ends the last header. The search text is 17
        // characters long, so the number is read from just behind its colon; strtoull skips the
        // space and stops at the line break.
        const std::string head = lowerCase(received_.substr(0, headerEnd + 2));
        const auto length = head.find("\r\ncontent-length:");
        if (length != std::string::npos) contentLength = std::strtoull(head.c_str() + length + 17, nullptr, 10);
        else if (head.find("\r\ntransfer-encoding:") != std::string::npos) {
          close();
          co_return "chunked replies are not read by this tool";
        }
      }
    }
    // The 4 is the blank line's "\r\n\r\n". With headerEnd at 100 and a length of 20, the reply is
    // complete at 124 bytes. Without a Content-Length header the body counts as empty.
    if (headerEnd != std::string::npos && received_.size() >= headerEnd + 4 + contentLength) break;
    if (reads > 1000 || received_.size() > 65536) {
      close();
      co_return "oversized reply";
    }
    auto [error, size] = co_await socket_.async_read_some(asio::buffer(chunk), token);
    if (error) {
      close();
      co_return "reply: " + error.message();
    }
    received_.append(chunk.data(), size);
  }
  // Copied out before the erase below removes the reply from the buffer.
  const std::string statusLine = received_.substr(0, received_.find("\r\n"));
  const bool closing = lowerCase(received_.substr(0, headerEnd)).find("\r\nconnection: close") != std::string::npos;
  // Removes exactly this reply. Bytes left behind would be parsed as the beginning of the next
  // one.
  received_.erase(0, headerEnd + 4 + contentLength);
  if (closing) close();
  co_return statusLine == "HTTP/1.1 200 OK" ? std::string() : statusLine;
}

// Must run on the caller's worker, which also runs the deadline and the wait for the host side.
// `tokens` is used for the relay target only.
asio::awaitable<std::string> establish(Bench& bench, std::shared_ptr<Pair> pair, TokenClient* tokens) {
  Pair* raw = pair.get();
  // The shared pointer held by this coroutine keeps `raw` valid. The flag ends joinProxy's loop
  // and the cancel wakes it, as closing the sockets doesn't affect a timer.
  pair->deadline.arm(seconds(bench.options.pairTimeout), [raw] {
    raw->timedOut = true;
    raw->close();
    raw->hostArrival.cancel();
  });
  // No co_await inside ?: here: g++ 12 destroys such temporaries twice.
  std::string error;
  if (bench.options.target == Target::Relay) error = co_await joinRelay(bench, *pair, *tokens);
  else error = co_await joinProxy(bench, pair);
  pair->deadline.disarm();
  if (!error.empty() && pair->timedOut) error += " (timed out)";
  co_return error;
}

// The directions run one after the other, so a call is one round trip. Both use the same offset
// but different pattern starts, which lets the comparison notice data that comes back from the
// wrong side.
asio::awaitable<std::string> exchange(Bench& bench, std::shared_ptr<Pair> pair, std::size_t size) {
  Pair* raw = pair.get();
  pair->deadline.arm(seconds(bench.options.pairTimeout), [raw] {
    raw->timedOut = true;
    raw->close();
  });
  std::string error;
  std::vector<char> received(size);
  const char* toHost = bench.pattern.at(Pattern::start(pair->id, 0), pair->sentEachWay);
  const char* toCaller = bench.pattern.at(Pattern::start(pair->id, 1), pair->sentEachWay);
  if (const error_code failed = co_await pair->caller.writeAll(asio::buffer(toHost, size))) {
    error = "caller send: " + failed.message();
  } else if (const error_code failedRead = co_await pair->host.readExactly(asio::buffer(received))) {
    error = "host receive: " + failedRead.message();
  } else if (std::memcmp(received.data(), toHost, size) != 0) {
    error = "bytes from the caller arrived changed";
  } else if (const error_code failedBack = co_await pair->host.writeAll(asio::buffer(toCaller, size))) {
    error = "host send: " + failedBack.message();
  } else if (const error_code failedBackRead = co_await pair->caller.readExactly(asio::buffer(received))) {
    error = "caller receive: " + failedBackRead.message();
  } else if (std::memcmp(received.data(), toCaller, size) != 0) {
    error = "bytes from the host arrived changed";
  }
  pair->deadline.disarm();
  // Advances only after both directions matched. Three exchanges of 64 bytes leave it at 192, the
  // offset at which the fourth continues the pattern.
  if (error.empty()) pair->sentEachWay += size;
  else if (pair->timedOut) error += " (timed out)";
  co_return error;
}

std::uint64_t sessionTicketsReceived() { return ticketsReceived.load(); }

// Uses the throwing overloads, so a port that is already taken raises an exception here.
// reuse_address has to be set before bind to take effect, and lets a new run bind while old
// connections on the port are still in TIME_WAIT.
void startAcceptor(Bench& bench) {
  Worker& worker = bench.runtime.worker(0);
  bench.acceptor = std::make_unique<tcp::acceptor>(worker.context);
  bench.acceptor->open(bench.back.protocol());
  bench.acceptor->set_option(tcp::acceptor::reuse_address(true));
  bench.acceptor->bind(bench.back);
  bench.acceptor->listen(4096);
  asio::co_spawn(worker.context, acceptLoop(bench), asio::detached);
}

}  // namespace bench
