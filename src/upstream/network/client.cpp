/*
 * Sends provider requests through engines and hands the replies back to coroutines. UpstreamClient
 * builds one engine per given executor; post and patch pick the one for the calling loop and
 * return a PendingRequest, whose send prepares an Exchange, starts it and waits for the reply's
 * head. The Exchange is shared with the engine: its mutex guards the buffered bytes, the error and
 * the progress flags, and its signal wakes the waiting coroutine. An ExchangeLease, moved into the
 * Response, keeps both alive and abandons the exchange when dropped.
 */
#include "upstream/network/client.h"

// g++ 12 pairs the coroutine frame's sized delete with the global new once
// both are inlined here, though Asio allocates the frame with its own
// operator new; the warning is spurious.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <cmath>
#include <cstdlib>
#include <mutex>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/runtime.h"
#include "upstream/network/engine.h"
#include "upstream/network/exchange.h"
#include "upstream/network/framing_headers.h"
#include "text/ascii.h"

namespace upstream::network {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

// The last return serves both other and a value outside the enumeration.
std::string_view kind_text(TransportErrorKind kind) {
  switch (kind) {
    case TransportErrorKind::timed_out: return "timed out";
    case TransportErrorKind::connect: return "connect failed";
    case TransportErrorKind::request: return "request failed";
    case TransportErrorKind::redirect: return "redirect refused";
    case TransportErrorKind::body: return "body read failed";
    case TransportErrorKind::decode: return "decode failed";
    case TransportErrorKind::other: break;
  }
  return "failed";
}

namespace {


bool token_char(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// A name must be non-empty and made of HTTP token characters, which leave out blanks, colons and
// line breaks, so it cannot end early or start another line.
bool valid_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!token_char(c)) return false;
  }
  return true;
}

// Visible ASCII, blanks, tabs and bytes above 0x7F; never a line break.
bool valid_value(std::string_view value) {
  // Reading the bytes as unsigned keeps those above 0x7F from turning negative, where char is
  // signed, and failing the control character test.
  for (unsigned char c : value) {
    if (c == '\t') continue;
    if (c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

// An empty variable counts as unset, so an empty lower-case one still lets the upper-case name
// apply.
std::string env(const char* lower, const char* upper) {
  if (const char* v = std::getenv(lower); v != nullptr && *v != '\0') return v;
  if (const char* v = std::getenv(upper); v != nullptr && *v != '\0') return v;
  return {};
}

std::chrono::milliseconds connect_budget(double seconds) {
  // The negated comparison also catches NaN, so NaN, zero and negative values all become 1 ms. The
  // upper bound keeps the result at 1,000,000,000 ms or less.
  if (!(seconds >= 0.001)) seconds = 0.001;
  if (seconds > 1e6) seconds = 1e6;
  return std::chrono::milliseconds(std::llround(seconds * 1000.0));
}

// A pin of the judged addresses for curl's resolver, so that it connects to
// exactly what was checked.
std::string pin(std::string_view host, std::uint16_t port, const Addresses& addrs) {
  std::string out(host);
  out += ':';
  out += std::to_string(port);
  out += ':';
  for (std::size_t i = 0; i < addrs.size(); ++i) {
    if (i > 0) out += ',';
    if (addrs[i].is_v6()) {
      out += '[';
      out += addrs[i].to_v6().to_string();
      out += ']';
    } else {
      out += addrs[i].to_string();
    }
  }
  return out;
}

// The name is taken by value so that the coroutine frame owns it during the lookup. The optional
// is filled on every return, so the winner of the race can be dereferenced.
asio::awaitable<std::optional<ResolveResult>> resolve_once(const Engine& engine, std::string host) {
  co_return co_await engine.resolver().resolve(std::move(host));
}

}  // namespace

// ExchangeLease ------------------------------------------------------------

ExchangeLease::ExchangeLease(std::shared_ptr<Engine> engine, std::shared_ptr<Exchange> exchange)
    : engine_(std::move(engine)), exchange_(std::move(exchange)) {}

ExchangeLease& ExchangeLease::operator=(ExchangeLease&& other) noexcept {
  // Self-assignment must be skipped, as reset would abandon the very exchange that is to be kept.
  if (this != &other) {
    reset();
    engine_ = std::move(other.engine_);
    exchange_ = std::move(other.exchange_);
  }
  return *this;
}

ExchangeLease::~ExchangeLease() { reset(); }

void ExchangeLease::reset() {
  // A moved-from lease holds null pointers and abandons nothing. The call has to come before
  // engine_ is released.
  if (engine_ && exchange_) engine_->abandon(std::move(exchange_));
  engine_.reset();
  exchange_.reset();
}

// Response -----------------------------------------------------------------

Response::Response(ExchangeLease lease, std::uint16_t status, std::vector<Header> headers)
    : lease_(std::move(lease)), status_(status), headers_(std::move(headers)) {}

// The first of repeated headers wins, whatever the case of its name. The view points into headers_
// and must not outlive them.
std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const auto& [n, v] : headers_) {
    if (text::iequals_ascii(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

// Never waits. Buffered bytes are handed out before an error or the end is reported, so what
// arrived ahead of a failure still reaches the caller, and the next call then tells of the
// failure.
BodyState Response::try_take(std::string& out, TransportError& error) {
  Exchange* x = lease_.get();
  if (x == nullptr) {
    error = TransportError{TransportErrorKind::body, 0, "the response was closed"};
    return BodyState::failed;
  }
  bool resume = false;
  BodyState state = BodyState::pending;
  {
    std::lock_guard lock(x->mu);
    if (!x->buffered.empty()) {
      out.clear();
      // The swap takes the whole buffer without copying it, which keeps the lock short.
      out.swap(x->buffered);
      if (x->paused && !x->resume_posted) {
        // Set under the lock, so that a second take before the engine has acted does not ask for
        // another resume.
        x->resume_posted = true;
        resume = true;
      }
      state = BodyState::data;
    } else if (x->error) {
      error = *x->error;
      state = BodyState::failed;
    } else if (x->ended) {
      state = BodyState::ended;
    }
  }
  // Done after the lock is released, so that an engine taking the same mutex on its way does not
  // deadlock with this thread.
  if (resume) lease_.engine()->resume(lease_.shared());
  return state;
}

// True means that try_take is worth calling again, not that bytes are there; a closed response
// also gives true, because try_take then reports the failure. False means that the wait itself
// ended with an error, such as a cancellation.
asio::awaitable<bool> Response::wait_body() {
  Exchange* x = lease_.get();
  if (x == nullptr) co_return true;
  {
    std::lock_guard lock(x->mu);
    // Whatever is already there returns at once, without relying on a signal still to come.
    if (!x->buffered.empty() || x->error || x->ended) co_return true;
  }
  auto [ec] = co_await x->signal.async_receive(asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

asio::awaitable<common::Expected<std::optional<std::string>, TransportError>>
Response::read_chunk() {
  // Loops because a wake may find nothing new. A filled optional is a chunk, and an empty one
  // marks the end of the body.
  for (;;) {
    std::string out;
    TransportError error;
    switch (try_take(out, error)) {
      case BodyState::data: co_return std::optional<std::string>(std::move(out));
      case BodyState::ended: co_return std::optional<std::string>();
      case BodyState::failed: co_return common::unexpected(std::move(error));
      case BodyState::pending: break;
    }
    if (!co_await wait_body()) {
      co_return common::unexpected(TransportError{TransportErrorKind::other, 0, "cancelled"});
    }
  }
}

// PendingRequest -----------------------------------------------------------

PendingRequest& PendingRequest::header(std::string_view name, std::string_view value) {
  // Framing headers are dropped before any validation, so not even a malformed value for one makes
  // the request fail.
  if (framing_header(name)) return *this;
  if (!valid_name(name)) return fail("invalid HTTP header name");
  if (!valid_value(value)) return fail("invalid HTTP header value");
  headers_.emplace_back(std::string(name), std::string(value));
  return *this;
}

bool PendingRequest::has_header(std::string_view name) const {
  for (const auto& h : headers_) {
    if (text::iequals_ascii(h.first, name)) return true;
  }
  return false;
}

PendingRequest& PendingRequest::body(std::string bytes) {
  body_ = std::move(bytes);
  return *this;
}

PendingRequest& PendingRequest::fail(std::string cause) {
  // The first cause is kept and later ones are ignored. The chain of calls goes on, and run
  // reports the cause before it creates an exchange.
  if (!error_) error_ = std::move(cause);
  return *this;
}

asio::awaitable<common::Expected<Response, TransportError>> PendingRequest::send() && {
  // Moving the request into a by-value parameter makes the coroutine frame its owner, so the
  // object send was called on may be gone while the exchange runs.
  return run(std::move(*this));
}

asio::awaitable<common::Expected<Response, TransportError>> PendingRequest::run(
    PendingRequest self) {
  if (self.error_) {
    co_return common::unexpected(TransportError{TransportErrorKind::other, 0, *self.error_});
  }
  std::shared_ptr<Engine> engine = self.engine_;
  // A reference into the engine, which the shared pointer above keeps alive for the whole
  // coroutine.
  const EngineSettings& s = engine->settings();
  auto x = std::make_shared<Exchange>(engine->executor());
  x->guard = s.public_only;
  x->connect_timeout = s.connect_timeout;

  if (self.checked_) {
    x->url = self.checked_->url;
    std::string host(self.checked_->bare_host());
    boost::system::error_code literal_ec;
    // Only an address literal parses here, so an error means a host name. A literal has nothing to
    // look up and gets no pin.
    asio::ip::make_address(host, literal_ec);
    if (literal_ec) {
      // A name: resolved here and judged as a whole before curl sees it; the
      // lookup counts against the connect timeout.
      const auto started = std::chrono::steady_clock::now();
      asio::steady_timer timer(co_await asio::this_coro::executor, s.connect_timeout);
      auto raced = co_await (resolve_once(*engine, host) ||
                             timer.async_wait(asio::as_tuple(asio::use_awaitable)));
      // Index 1 is the timer, the second operand of the race.
      if (raced.index() == 1) {
        co_return common::unexpected(TransportError{TransportErrorKind::timed_out, 0,
                                                    "name resolution timed out"});
      }
      ResolveResult& resolved = *std::get<0>(raced);
      if (!resolved) {
        co_return common::unexpected(
            TransportError{TransportErrorKind::connect, 0, resolved.error().message});
      }
      x->resolve.push_back(pin(host, self.checked_->effective_port(), *resolved));
      auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - started);
      // Lookup and connect share one budget: with a timeout of 5000 ms, a lookup of 1200 ms leaves
      // 3800. At least 1 ms is kept because curl takes a connect timeout of 0 as its default one.
      x->connect_timeout = std::max(std::chrono::milliseconds(1), s.connect_timeout - spent);
    }
  } else {
    x->url = without_empty_credentials(self.url_);
    if (auto parsed = ParsedUrl::parse(self.url_)) {
      if (parsed->scheme == "http") x->proxy = s.http_proxy;
      if (parsed->scheme == "https") x->proxy = s.https_proxy;
      // The proxy for the URL's scheme goes first, and the general one fills in only when that is
      // empty.
      if (x->proxy.empty()) x->proxy = s.all_proxy;
      x->noproxy = s.no_proxy;
    }
  }

  for (const auto& [name, value] : self.headers_) {
    // curl's own syntax for a header with an empty value.
    x->header_lines.push_back(value.empty() ? name + ";" : name + ": " + value);
  }
  // Lines without a value remove curl's own defaults: its form content type
  // and the 100-continue wait.
  if (!self.has_header("content-type")) x->header_lines.emplace_back("Content-Type:");
  if (!self.has_header("expect")) x->header_lines.emplace_back("Expect:");
  x->body = std::move(self.body_);
  x->method = std::move(self.method_);

  // Taken before the start, so that leaving on an error or an exception abandons the exchange. On
  // success the lease moves on into the Response.
  ExchangeLease lease(engine, x);
  engine->start(x);
  for (;;) {
    {
      std::unique_lock lock(x->mu);
      // The head is looked at before the error, so a failure that comes after the head still
      // yields a Response, and reading the body reports it.
      if (x->head_done) {
        std::uint16_t status = x->status;
        std::vector<Header> headers = std::move(x->headers);
        lock.unlock();
        co_return Response(std::move(lease), status, std::move(headers));
      }
      if (x->error) co_return common::unexpected(*x->error);
    }
    // The lock ended with the block above; holding it across this wait would keep the engine from
    // recording the head or the error. After a wake the state is read again from the start.
    auto [ec] = co_await x->signal.async_receive(asio::as_tuple(asio::use_awaitable));
    // A cancelled wait means the caller is going away, which is no failure
    // of the provider's: it unwinds as a cancellation.
    if (ec) throw boost::system::system_error(asio::error::operation_aborted);
  }
}

// UpstreamClient -----------------------------------------------------------

common::Expected<UpstreamClient, std::string> UpstreamClient::build(asio::any_io_executor io,
                                                                    ClientSettings settings) {
  return build(std::vector<asio::any_io_executor>{std::move(io)}, std::move(settings));
}

common::Expected<UpstreamClient, std::string> UpstreamClient::build(
    std::vector<asio::any_io_executor> loops, ClientSettings settings) {
  constexpr long kIdleConnections = 64;
  EngineSettings es;
  es.connect_timeout = connect_budget(settings.connect_timeout_seconds);
  es.public_only = settings.public_upstreams_only;
  // With public upstreams only, the proxy variables are not read: a proxy would make the
  // connection itself, and the addresses judged here would no longer be the ones reached.
  if (!es.public_only) {
    es.http_proxy = env("http_proxy", "HTTP_PROXY");
    es.https_proxy = env("https_proxy", "HTTPS_PROXY");
    es.all_proxy = env("all_proxy", "ALL_PROXY");
    es.no_proxy = env("no_proxy", "NO_PROXY");
  }
  es.blocking = settings.blocking ? *settings.blocking : default_blocking_executor();
  // Has to come before the division below. It also ensures that a built client has at least one
  // engine.
  if (loops.empty()) return common::unexpected(std::string("no executor for the client"));
  // The idle connections are divided among the engines: 4 loops get 16 each, and 100 loops still
  // get 1 each.
  es.max_idle = std::max(1L, kIdleConnections / static_cast<long>(loops.size()));
  auto caches = Engine::make_shared_caches();
  UpstreamClient c;
  for (auto& io : loops) {
    // The engines are made in the order of loops, which engine_here relies on, and they all
    // receive the same caches.
    auto engine = Engine::create(std::move(io), es, caches);
    if (!engine) return common::unexpected(std::move(engine).error());
    c.engines_.push_back(std::move(*engine));
  }
  c.public_upstreams_only_ = settings.public_upstreams_only;
  return c;
}

common::Expected<PendingRequest, errors::Failure> UpstreamClient::post(std::string_view url) const {
  PendingRequest r;
  r.engine_ = engine_here();
  r.url_ = std::string(url);
  // A refused URL comes back as a failure before anything is sent. Setting checked_ is also what
  // makes run resolve and pin the host itself and leave the proxies out.
  if (public_upstreams_only_) {
    auto checked = check_url(url);
    if (!checked) return common::unexpected(std::move(checked).error());
    r.checked_ = std::move(*checked);
  }
  return r;
}

common::Expected<PendingRequest, errors::Failure> UpstreamClient::patch(std::string_view url) const {
  auto request = post(url);
  // Only the method differs, so the URL check and the choice of engine stay those of post.
  if (request) request->method_ = "PATCH";
  return request;
}

const std::shared_ptr<Engine>& UpstreamClient::engine_here() const {
  if (runtime::Loop* loop = runtime::current_loop()) {
    // Built in loop order, so a loop's engine sits at its index.
    std::size_t i = loop->index();
    // The index alone is not enough: the client may have been built from fewer loops or from other
    // executors, so the engine's own context must belong to the current loop too.
    if (i < engines_.size() && runtime::loop_of(asio::query(engines_[i]->executor(),
                                                            asio::execution::context)) == loop) {
      return engines_[i];
    }
  }
  // Serves callers outside a loop, or on a loop without an engine of its own here.
  return engines_.front();
}

// The engines are asked one after another, so the sum is no snapshot of a single instant while
// connections are being opened.
std::size_t UpstreamClient::connections_opened() const {
  std::size_t n = 0;
  for (const auto& e : engines_) n += e->sockets_opened();
  return n;
}

}  // namespace upstream::network
