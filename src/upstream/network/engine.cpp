#include "upstream/network/engine.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstring>

#include <openssl/ssl.h>
#include <mutex>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/strand.hpp>

#include "runtime/liveness.h"
#include "runtime/runtime.h"

#include "upstream/network/address.h"
#include "upstream/network/root_store.h"
#include "upstream/transport_failure.h"

namespace upstream::network {

namespace asio = boost::asio;

struct Engine::Watch {
  Watch(const asio::any_io_executor& ex, curl_socket_t s) : fd(s), desc(ex) {}
  curl_socket_t fd;
  asio::posix::stream_descriptor desc;
  int want = 0;
  bool active = true;
  bool read_waiting = false;
  bool write_waiting = false;
  bool check_posted = false;
};

namespace {

// curl's receive room, held for the whole transfer: stream events are a few
// hundred bytes each, and a large reply only takes more reads.
constexpr long kReceiveBuffer = 4096;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

TransportError error_for(CURLcode rc, bool head_seen, const Exchange& x) {
  TransportError e;
  e.curl_code = static_cast<int>(rc);
  // curl asks leave to send only once a connection stands.
  e.connected = x.dispatches > 0;
  e.response_started = head_seen;
  e.cause = x.error_text[0] != '\0' ? std::string(x.error_text) : curl_easy_strerror(rc);
  if (x.guard_refused) {
    e.kind = TransportErrorKind::connect;
    e.cause = std::string(kPublicDnsMessage);
  } else if (x.resend_refused) {
    e.kind = TransportErrorKind::request;
    e.curl_code = static_cast<int>(CURLE_SEND_ERROR);
    e.cause = "the connection closed before a reply; the request is not sent again";
  } else if (rc == CURLE_OPERATION_TIMEDOUT) {
    e.kind = TransportErrorKind::timed_out;
  } else if (is_connect_code(rc)) {
    e.kind = TransportErrorKind::connect;
  } else if (is_exchange_code(rc)) {
    e.kind = head_seen ? TransportErrorKind::body : TransportErrorKind::request;
  } else if (rc == CURLE_BAD_CONTENT_ENCODING) {
    e.kind = TransportErrorKind::decode;
  } else if (rc == CURLE_TOO_MANY_REDIRECTS) {
    e.kind = TransportErrorKind::redirect;
  } else {
    e.kind = TransportErrorKind::other;
  }
  return e;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' ||
                        s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// A loop's context is run by one thread, which serialises the engine by
// itself; any other context gets a strand.
asio::any_io_executor serial_executor(const asio::any_io_executor& io) {
  auto& ctx = asio::query(io, asio::execution::context);
  if (runtime::loop_of(ctx) != nullptr) return io;
  return asio::make_strand(io);
}

}  // namespace

class SharedCaches {
 public:
  SharedCaches() : share_(curl_share_init()) {
    if (share_ == nullptr) return;
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &SharedCaches::lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &SharedCaches::unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~SharedCaches() {
    if (share_ != nullptr) curl_share_cleanup(share_);
  }
  SharedCaches(const SharedCaches&) = delete;
  SharedCaches& operator=(const SharedCaches&) = delete;

  CURLSH* handle() const { return share_; }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* userp) {
    static_cast<SharedCaches*>(userp)->mutex_for(data).lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* userp) {
    static_cast<SharedCaches*>(userp)->mutex_for(data).unlock();
  }
  std::mutex& mutex_for(curl_lock_data data) {
    auto i = static_cast<std::size_t>(data);
    return mutexes_[i < kLocks ? i : 0];
  }

  static constexpr std::size_t kLocks = CURL_LOCK_DATA_LAST;
  CURLSH* share_;
  std::mutex mutexes_[kLocks];
};

std::shared_ptr<SharedCaches> Engine::make_shared_caches() {
  global_init();
  return std::make_shared<SharedCaches>();
}

common::Expected<std::shared_ptr<Engine>, std::string> Engine::create(
    asio::any_io_executor io, EngineSettings settings, std::shared_ptr<SharedCaches> caches) {
  global_init();
  auto* raw = new Engine(std::move(io), std::move(settings), std::move(caches));
  // The last owner may let go on any thread while the engine's waits are in
  // flight; the engine is taken apart on its executor, where no callback of
  // its own can run at the same time. Should the run time be tearing down,
  // the dropped hand-over deletes it all the same, before the contexts go;
  // once it is gone, an engine let go from outside is left as it is (its
  // timer and sockets belong to services that no longer exist).
  auto alive = runtime::liveness_of(asio::query(raw->io_, asio::execution::context));
  std::shared_ptr<Engine> e(raw, [serial = raw->serial_, alive](Engine* doomed) {
    auto post = [&] { asio::post(serial, [owned = std::unique_ptr<Engine>(doomed)]() mutable { owned.reset(); }); };
    if (!alive) post();
    else (void)alive->run_if_alive(post);
  });
  if (e->multi_ == nullptr) return common::unexpected(std::string("curl multi handle unavailable"));
  CURLM* m = e->multi_;
  if (curl_multi_setopt(m, CURLMOPT_SOCKETFUNCTION, &Engine::on_socket) != CURLM_OK ||
      curl_multi_setopt(m, CURLMOPT_SOCKETDATA, e.get()) != CURLM_OK ||
      curl_multi_setopt(m, CURLMOPT_TIMERFUNCTION, &Engine::on_timer) != CURLM_OK ||
      curl_multi_setopt(m, CURLMOPT_TIMERDATA, e.get()) != CURLM_OK ||
      // curl bounds its idle cache as a whole, which also bounds each host.
      curl_multi_setopt(m, CURLMOPT_MAXCONNECTS, std::max(1L, e->settings_.max_idle)) !=
          CURLM_OK) {
    return common::unexpected(std::string("curl multi handle refused its settings"));
  }
  return e;
}

Engine::Engine(asio::any_io_executor io, EngineSettings settings,
               std::shared_ptr<SharedCaches> caches)
    : io_(io),
      serial_(serial_executor(io)),
      loop_(runtime::loop_of(asio::query(io, asio::execution::context))),
      settings_(std::move(settings)),
      caches_(std::move(caches)),
      resolver_(SystemResolver(settings_.blocking)),
      multi_(curl_multi_init()),
      timer_(serial_) {}

Engine::~Engine() {
  timer_.cancel();
  for (auto& [easy, x] : transfers_) {
    curl_multi_remove_handle(multi_, easy);
    curl_easy_cleanup(easy);
    curl_slist_free_all(x->header_list);
    curl_slist_free_all(x->resolve_list);
    x->header_list = nullptr;
    x->resolve_list = nullptr;
    x->easy = nullptr;
    x->finished = true;
  }
  transfers_.clear();
  for (CURL* e : idle_easy_) curl_easy_cleanup(e);
  idle_easy_.clear();
  if (multi_ != nullptr) {
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, nullptr);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, nullptr);
  }
  for (auto& [fd, w] : watches_) {
    w->active = false;
    w->desc.release();
  }
  watches_.clear();
  // Closes the pooled connections; curl owns their sockets.
  if (multi_ != nullptr) curl_multi_cleanup(multi_);
}

void Engine::start(std::shared_ptr<Exchange> x) {
  // On its own loop's thread the transfer starts at once: a post would put
  // it behind every handler the loop has queued, twice over with curl's
  // first timeout.
  if (loop_ != nullptr && runtime::current_loop() == loop_) {
    do_start(x);
    return;
  }
  asio::post(serial_, [self = shared_from_this(), x = std::move(x)] { self->do_start(x); });
}

void Engine::abandon(std::shared_ptr<Exchange> x) {
  asio::post(serial_, [self = shared_from_this(), x = std::move(x)] { self->do_abandon(x); });
}

void Engine::resume(std::shared_ptr<Exchange> x) {
  asio::post(serial_, [self = shared_from_this(), x = std::move(x)] {
    if (x->finished || x->easy == nullptr) return;
    {
      std::lock_guard lock(x->mu);
      x->paused = false;
      x->resume_posted = false;
    }
    curl_easy_pause(x->easy, CURLPAUSE_CONT);
    self->collect_done();
  });
}

void Engine::fail(Exchange& x, TransportError e) {
  {
    std::lock_guard lock(x.mu);
    if (!x.error) x.error = std::move(e);
  }
  x.notify();
}

CURL* Engine::take_easy() {
  if (!idle_easy_.empty()) {
    CURL* e = idle_easy_.back();
    idle_easy_.pop_back();
    return e;
  }
  CURL* e = curl_easy_init();
  if (e == nullptr) return nullptr;
  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption opt, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(e, opt, value);
  };
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_NOSIGNAL, 1L);
  // curl sends the body from the exchange, which outlives the transfer; a
  // body of up to 64 KB goes out with the head and needs no upload buffer
  // (64 KB held for the whole transfer otherwise). curl could rewind it, but
  // `on_prereq` refuses any second dispatch.
  set(CURLOPT_POST, 1L);
  set(CURLOPT_HEADERFUNCTION, &Engine::on_header);
  set(CURLOPT_WRITEFUNCTION, &Engine::on_write);
  set(CURLOPT_HTTP_CONTENT_DECODING, 0L);
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_OPENSOCKETFUNCTION, &Engine::on_open_socket);
  set(CURLOPT_SOCKOPTFUNCTION, &Engine::on_sockopt);
  set(CURLOPT_CLOSESOCKETFUNCTION, &Engine::on_close_socket);
  set(CURLOPT_CLOSESOCKETDATA, static_cast<void*>(this));
  set(CURLOPT_PREREQFUNCTION, &Engine::on_prereq);
  set(CURLOPT_BUFFERSIZE, kReceiveBuffer);
  set(CURLOPT_TCP_NODELAY, 1L);
  set(CURLOPT_TCP_KEEPALIVE, 1L);
  set(CURLOPT_TCP_KEEPIDLE, 15L);
  set(CURLOPT_TCP_KEEPINTVL, 15L);
  set(CURLOPT_MAXAGE_CONN, 90L);
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  // No file or folder of roots: each TLS context (the provider's and an
  // HTTPS proxy's) gets the shared store of the built-in ones.
  set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
  set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  set(CURLOPT_PROXY_CAINFO, static_cast<const char*>(nullptr));
  set(CURLOPT_PROXY_CAPATH, static_cast<const char*>(nullptr));
  set(CURLOPT_SSL_CTX_FUNCTION, &Engine::on_ssl_context);
  if (caches_ && caches_->handle() != nullptr) set(CURLOPT_SHARE, caches_->handle());
  if (rc != CURLE_OK) {
    curl_easy_cleanup(e);
    return nullptr;
  }
  return e;
}

void Engine::park_easy(CURL* e) {
  // Nothing of the finished exchange stays reachable from the handle.
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
  curl_easy_setopt(e, CURLOPT_RESOLVE, static_cast<curl_slist*>(nullptr));
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, static_cast<const char*>(nullptr));
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
  if (idle_easy_.size() < kIdleEasyHandles) idle_easy_.push_back(e);
  else curl_easy_cleanup(e);
}

void Engine::do_start(const std::shared_ptr<Exchange>& x) {
  if (x->finished) return;
  CURL* e = take_easy();
  if (e == nullptr) {
    x->finished = true;
    fail(*x, TransportError{TransportErrorKind::other, 0, "could not create a transfer"});
    return;
  }
  x->easy = e;
  x->engine = this;
  for (const auto& line : x->header_lines) {
    x->header_list = curl_slist_append(x->header_list, line.c_str());
  }
  for (const auto& pin : x->resolve) {
    x->resolve_list = curl_slist_append(x->resolve_list, pin.c_str());
  }
  const char* protocols = x->guard ? "https" : "http,https";

  // A handle comes back with the options of its last transfer: every option
  // that differs between transfers is set here, those a transfer may leave
  // out included.
  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption opt, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(e, opt, value);
  };
  set(CURLOPT_URL, x->url.c_str());
  set(CURLOPT_PROTOCOLS_STR, protocols);
  set(CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  set(CURLOPT_PRIVATE, static_cast<void*>(x.get()));
  set(CURLOPT_ERRORBUFFER, x->error_text);
  set(CURLOPT_CUSTOMREQUEST, x->method.empty() ? static_cast<const char*>(nullptr) : x->method.c_str());
  set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(x->body.size()));
  set(CURLOPT_POSTFIELDS, x->body.data());
  set(CURLOPT_HTTPHEADER, x->header_list);
  set(CURLOPT_HEADERDATA, static_cast<void*>(x.get()));
  set(CURLOPT_WRITEDATA, static_cast<void*>(x.get()));
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(x->connect_timeout.count()));
  set(CURLOPT_OPENSOCKETDATA, static_cast<void*>(x.get()));
  set(CURLOPT_SOCKOPTDATA, static_cast<void*>(x.get()));
  set(CURLOPT_PREREQDATA, static_cast<void*>(x.get()));
  // An empty proxy text turns proxies off, the environment's included.
  set(CURLOPT_PROXY, x->proxy.c_str());
  set(CURLOPT_NOPROXY, x->noproxy.c_str());
  set(CURLOPT_RESOLVE, x->resolve_list);
  if (rc != CURLE_OK) {
    TransportError err{TransportErrorKind::other, static_cast<int>(rc), curl_easy_strerror(rc)};
    release(*x, false);
    fail(*x, std::move(err));
    return;
  }
  transfers_.emplace(e, x);
  if (curl_multi_add_handle(multi_, e) != CURLM_OK) {
    release(*x, false);
    fail(*x, TransportError{TransportErrorKind::other, 0, "could not start the transfer"});
    return;
  }
  // curl asks to be called at once for a new transfer; it is, here, rather
  // than from the back of the loop's queue.
  run_due();
}

void Engine::run_due() {
  if (!due_) return;
  due_ = false;
  action(CURL_SOCKET_TIMEOUT, 0);
}

void Engine::release(Exchange& x, bool reusable) {
  if (x.easy != nullptr) {
    if (transfers_.erase(x.easy) > 0) curl_multi_remove_handle(multi_, x.easy);
    if (reusable) park_easy(x.easy);
    else curl_easy_cleanup(x.easy);
    x.easy = nullptr;
  }
  curl_slist_free_all(x.header_list);
  curl_slist_free_all(x.resolve_list);
  x.header_list = nullptr;
  x.resolve_list = nullptr;
  x.finished = true;
}

void Engine::do_abandon(const std::shared_ptr<Exchange>& x) {
  if (x->finished) return;
  release(*x, false);
}

void Engine::collect_done() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    CURL* easy = msg->easy_handle;
    CURLcode rc = msg->data.result;
    auto it = transfers_.find(easy);
    if (it == transfers_.end()) continue;
    std::shared_ptr<Exchange> x = it->second;
    std::optional<TransportError> err;
    if (rc != CURLE_OK) {
      err = error_for(rc, x->head_seen, *x);
    } else if (!x->head_seen) {
      err = TransportError{TransportErrorKind::request, 0,
                           "the connection closed before the response head"};
    }
    // A transfer that ran to its end leaves its handle fit for the next.
    release(*x, rc == CURLE_OK);
    {
      std::lock_guard lock(x->mu);
      if (err) {
        if (!x->error) x->error = std::move(err);
      } else {
        x->ended = true;
      }
    }
    x->notify();
  }
}

void Engine::action(curl_socket_t s, int mask) {
  int running = 0;
  curl_multi_socket_action(multi_, s, mask, &running);
  collect_done();
}

void Engine::on_ready(const std::shared_ptr<Watch>& w, int mask,
                      const boost::system::error_code& ec) {
  // An idle connection's socket means nothing to curl until a transfer
  // takes it again (curl then checks it is still alive).
  if (w->want == 0) return;
  if (ec) mask = CURL_CSELECT_ERR;
  action(w->fd, mask);
  if (w->active) arm(w);
}

void Engine::arm(const std::shared_ptr<Watch>& w) {
  if (!w->active) return;
  std::weak_ptr<Engine> weak = weak_from_this();
  if ((w->want & CURL_POLL_IN) && !w->read_waiting) {
    w->read_waiting = true;
    w->desc.async_wait(asio::posix::descriptor_base::wait_read,
                       asio::bind_executor(serial_, [weak, w](boost::system::error_code ec) {
                         w->read_waiting = false;
                         auto self = weak.lock();
                         if (!self || !w->active || ec == asio::error::operation_aborted) return;
                         self->on_ready(w, CURL_CSELECT_IN, ec);
                       }));
  }
  if ((w->want & CURL_POLL_OUT) && !w->write_waiting) {
    w->write_waiting = true;
    w->desc.async_wait(asio::posix::descriptor_base::wait_write,
                       asio::bind_executor(serial_, [weak, w](boost::system::error_code ec) {
                         w->write_waiting = false;
                         auto self = weak.lock();
                         if (!self || !w->active || ec == asio::error::operation_aborted) return;
                         self->on_ready(w, CURL_CSELECT_OUT, ec);
                       }));
  }
  // The reactor reports edges: readiness that arrived before the wait was
  // queued (curl may leave bytes unread) would go unnoticed, so look once
  // now that the wait is in place.
  if (w->check_posted) return;
  pollfd p{w->fd, 0, 0};
  if (w->want & CURL_POLL_IN) p.events |= POLLIN;
  if (w->want & CURL_POLL_OUT) p.events |= POLLOUT;
  if (p.events == 0 || ::poll(&p, 1, 0) <= 0) return;
  int mask = 0;
  if ((w->want & CURL_POLL_IN) && (p.revents & (POLLIN | POLLHUP | POLLERR))) mask |= CURL_CSELECT_IN;
  if ((w->want & CURL_POLL_OUT) && (p.revents & (POLLOUT | POLLERR))) mask |= CURL_CSELECT_OUT;
  if (mask == 0) return;
  w->check_posted = true;
  asio::post(serial_, [weak, w, mask] {
    w->check_posted = false;
    auto self = weak.lock();
    if (!self || !w->active) return;
    self->on_ready(w, mask, {});
  });
}

int Engine::on_socket(CURL*, curl_socket_t s, int what, void* userp, void*) {
  auto* self = static_cast<Engine*>(userp);
  auto it = self->watches_.find(s);
  if (what == CURL_POLL_REMOVE) {
    // The socket stays registered while curl keeps its connection for the
    // next transfer (registering it again cost four system calls); it goes
    // when curl closes it (`on_close_socket`).
    if (it != self->watches_.end()) it->second->want = 0;
    return 0;
  }
  std::shared_ptr<Watch> w;
  if (it == self->watches_.end()) {
    w = std::make_shared<Watch>(self->io_, s);
    boost::system::error_code ec;
    w->desc.assign(s, ec);
    if (ec) return -1;
    self->watches_.emplace(s, w);
  } else {
    w = it->second;
  }
  w->want = what;
  self->arm(w);
  return 0;
}

void Engine::forget(curl_socket_t s) {
  auto it = watches_.find(s);
  if (it == watches_.end()) return;
  it->second->active = false;
  it->second->desc.release();
  watches_.erase(it);
}

int Engine::on_close_socket(void* clientp, curl_socket_t s) {
  // Unregistered before it is closed, while the number is still its own.
  static_cast<Engine*>(clientp)->forget(s);
  return ::close(s);
}

// Every transfer moves curl's timeout (now, then its connect limit, then
// none), and every re-armed or cancelled timer may cost the loop a system
// call. So a timeout due now is posted, and the timer only ever moves
// earlier: one that fires before the wanted time sets itself again, and one
// no longer wanted fires once for nothing.
int Engine::on_timer(CURLM*, long timeout_ms, void* userp) {
  auto* self = static_cast<Engine*>(userp);
  if (timeout_ms < 0) {
    self->wanted_.reset();
    return 0;
  }
  if (timeout_ms == 0) {
    self->wanted_.reset();
    // curl may not be called from its own callback: the call is posted, and
    // made by whichever comes first, the post or the code that made curl ask.
    self->due_ = true;
    if (!self->due_posted_) {
      self->due_posted_ = true;
      asio::post(self->serial_, [weak = self->weak_from_this()] {
        auto s = weak.lock();
        if (!s) return;
        s->due_posted_ = false;
        s->run_due();
      });
    }
    return 0;
  }
  self->wanted_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  if (!self->armed_ || *self->armed_ > *self->wanted_) self->arm_timer(*self->wanted_);
  return 0;
}

void Engine::arm_timer(std::chrono::steady_clock::time_point when) {
  armed_ = when;
  timer_.expires_at(when);
  timer_.async_wait(asio::bind_executor(serial_, [weak = weak_from_this()](boost::system::error_code ec) {
    if (ec) return;
    auto s = weak.lock();
    if (!s) return;
    s->armed_.reset();
    if (!s->wanted_) return;
    if (*s->wanted_ > std::chrono::steady_clock::now()) {
      s->arm_timer(*s->wanted_);
      return;
    }
    s->wanted_.reset();
    s->action(CURL_SOCKET_TIMEOUT, 0);
  }));
}

curl_socket_t Engine::on_open_socket(void* clientp, curlsocktype, curl_sockaddr* addr) {
  auto* x = static_cast<Exchange*>(clientp);
  if (x->guard) {
    // The address connected to is the one judged, whatever resolved it.
    bool ok = false;
    if (addr->family == AF_INET) {
      const auto* sa = reinterpret_cast<const sockaddr_in*>(&addr->addr);
      boost::asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &sa->sin_addr, 4);
      ok = public_address(boost::asio::ip::address_v4(b));
    } else if (addr->family == AF_INET6) {
      const auto* sa = reinterpret_cast<const sockaddr_in6*>(&addr->addr);
      boost::asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &sa->sin6_addr, 16);
      ok = public_address(boost::asio::ip::address_v6(b));
    }
    if (!ok) {
      x->guard_refused = true;
      return CURL_SOCKET_BAD;
    }
  }
  int fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  // A watch still kept under this number belongs to a socket closed
  // without word.
  if (x->engine != nullptr) x->engine->forget(fd);
  if (x->engine != nullptr) ++x->engine->sockets_opened_;
  return fd;
}

CURLcode Engine::on_ssl_context(CURL*, void* ssl_ctx, void*) {
  X509_STORE* roots = shared_root_store();
  // Without the built-in roots no peer could be trusted: refuse the
  // connection rather than let an empty store stand.
  if (roots == nullptr) return CURLE_SSL_CACERT_BADFILE;
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), roots);
  return CURLE_OK;
}

int Engine::on_sockopt(void*, curl_socket_t fd, curlsocktype purpose) {
  if (purpose == CURLSOCKTYPE_IPCXN) {
    int probes = 3;
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
  }
  return CURL_SOCKOPT_OK;
}

int Engine::on_prereq(void* clientp, char*, char*, int, int) {
  auto* x = static_cast<Exchange*>(clientp);
  // curl begins a request again after a reused connection died or an HTTP/2
  // stream was refused; only the attempt ladder may retry.
  if (++x->dispatches > 1) {
    x->resend_refused = true;
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

std::size_t Engine::on_header(char* data, std::size_t size, std::size_t n, void* userp) {
  auto* x = static_cast<Exchange*>(userp);
  const std::size_t len = size * n;
  if (x->head_seen) return len;  // trailers
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty()) {
    long code = 0;
    curl_easy_getinfo(x->easy, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 100 && code < 200) {
      x->block_headers.clear();  // an interim reply
      return len;
    }
    x->head_seen = true;
    {
      std::lock_guard lock(x->mu);
      x->status = static_cast<std::uint16_t>(code < 0 || code > 65535 ? 0 : code);
      x->headers = std::move(x->block_headers);
      x->head_done = true;
    }
    x->block_headers.clear();
    x->notify();
    return len;
  }
  if (line.starts_with("HTTP/")) {
    x->block_headers.clear();
    return len;
  }
  if (line.front() == ' ' || line.front() == '\t') {
    if (!x->block_headers.empty()) {
      auto& v = x->block_headers.back().second;
      v.push_back(' ');
      v.append(trim(line));
    }
    return len;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  x->block_headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                std::string(trim(line.substr(colon + 1))));
  return len;
}

std::size_t Engine::on_write(char* data, std::size_t size, std::size_t n, void* userp) {
  auto* x = static_cast<Exchange*>(userp);
  const std::size_t len = size * n;
  if (len == 0) return 0;
  {
    std::lock_guard lock(x->mu);
    // Back-pressure: past the threshold the transfer waits for the task.
    if (x->buffered.size() >= kPauseThreshold) {
      x->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    x->buffered.append(data, len);
  }
  x->notify();
  return len;
}

}  // namespace upstream::network
