// The road benchmark's load client: keeps `--connections` HTTP/1.1
// connections to 127.0.0.1 busy with one request body for a bounded time and
// prints what it measured as one JSON object on standard output.
//
//   road_client --port P --path /v1/chat/completions --body JSON
//               [--connections C] [--threads T] [--seconds S] [--warmup W]
//               [--rate R] [--grace G] [--key K] [--requests N]
//
// Closed loop (no --rate): each connection sends its next request as soon as
// the last answer ended. Open loop (--rate R requests/s in all): every
// request has a planned send time on a fixed schedule, spread evenly over
// the connections, and its latency counts from that planned time, so that a
// stalled target is charged for the requests it kept waiting. For event
// streams it also takes the time to the first content token (from the
// planned time) and the gaps between successive content tokens of one
// answer. Only answers whose planned time falls in the window after the
// warm-up are measured; when the window ends no request is started, and the
// requests still open `--grace` seconds later are counted as unfinished.
// Every connection is opened before the schedule starts, so that the first
// requests of all connections leave together: with `--requests 1` and no
// warm-up, the figures are those of C streams starting at once.
// Prints one `name value` line per figure (latencies in microseconds), and
// the first failure, if any, on standard error.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "bench/road/args.h"
#include "bench/road/sse_tokens.h"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr auto kTuple = net::as_tuple(net::use_awaitable);

// A runaway answer must not eat the client's memory.
constexpr std::uint64_t kBodyLimit = 16u << 20;

struct Plan {
  std::string request;  // the whole request, head and body
  tcp::endpoint target;
  std::int64_t connections = 1;
  std::int64_t requests = 0;  // per connection; 0: until the window ends
  double rate = 0;  // 0: closed loop
  Clock::time_point start;
  Clock::time_point measure_from;
  Clock::time_point end;
};

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

struct Stats {
  std::vector<double> latency_us;
  std::vector<double> ttft_us;
  std::vector<double> gap_us;
  std::uint64_t completed_in_window = 0;
  std::uint64_t failed = 0;
  std::uint64_t tokens = 0;
  std::uint64_t unfinished = 0;
  std::string first_failure;

  void fail(std::string what) {
    ++failed;
    if (first_failure.empty()) first_failure = std::move(what);
  }
  void merge(Stats& other) {
    auto append = [](std::vector<double>& to, std::vector<double>& from) {
      to.insert(to.end(), from.begin(), from.end());
    };
    append(latency_us, other.latency_us);
    append(ttft_us, other.ttft_us);
    append(gap_us, other.gap_us);
    completed_in_window += other.completed_in_window;
    failed += other.failed;
    tokens += other.tokens;
    unfinished += other.unfinished;
    if (first_failure.empty()) first_failure = std::move(other.first_failure);
  }
};

// One answer read to its end; false when the connection broke.
struct Answer {
  unsigned status = 0;
  bool keep_alive = false;
  std::string body;
  std::vector<Clock::time_point> tokens;
};

net::awaitable<bool> read_answer(tcp::socket& socket, beast::flat_buffer& buffer, Answer& out) {
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(kBodyLimit);
  road::TokenScanner scanner;
  bool events = false;
  while (!parser.is_done()) {
    auto [ec, n] = co_await bhttp::async_read_some(socket, buffer, parser, kTuple);
    if (ec) co_return false;
    if (!parser.is_header_done()) continue;
    if (!events) {
      events = parser.get()[bhttp::field::content_type].starts_with("text/event-stream");
      if (!events) continue;
    }
    const std::size_t found = scanner.feed(parser.get().body());
    if (found > 0) out.tokens.insert(out.tokens.end(), found, Clock::now());
  }
  out.status = parser.get().result_int();
  out.keep_alive = parser.get().keep_alive();
  out.body = std::move(parser.get().body());
  co_return true;
}

void record(const Plan& plan, Stats& stats, Clock::time_point planned, const Answer& answer) {
  const Clock::time_point done = Clock::now();
  if (answer.status != 200) {
    stats.fail("status " + std::to_string(answer.status) + ": " + answer.body.substr(0, 300));
    return;
  }
  if (done >= plan.measure_from && done < plan.end) ++stats.completed_in_window;
  if (planned < plan.measure_from) return;
  stats.latency_us.push_back(micros(done - planned));
  stats.tokens += answer.tokens.size();
  if (answer.tokens.empty()) return;
  stats.ttft_us.push_back(micros(answer.tokens.front() - planned));
  for (std::size_t i = 1; i < answer.tokens.size(); ++i) {
    stats.gap_us.push_back(micros(answer.tokens[i] - answer.tokens[i - 1]));
  }
}

net::awaitable<void> connection(const Plan& plan, Stats& stats, std::int64_t index,
                                std::atomic<std::int64_t>& open) {
  auto executor = co_await net::this_coro::executor;
  tcp::socket socket(executor);
  beast::flat_buffer buffer;
  net::steady_timer timer(executor);
  {
    // A connection that fails here is opened again by the loop below.
    auto [ec] = co_await socket.async_connect(plan.target, kTuple);
    if (ec) socket = tcp::socket(executor);
    else socket.set_option(tcp::no_delay(true), ec);
  }
  timer.expires_at(plan.start);
  co_await timer.async_wait(kTuple);
  for (std::int64_t k = 0; plan.requests == 0 || k < plan.requests; ++k) {
    // The first request of every connection is planned at the start.
    Clock::time_point planned = k == 0 ? plan.start : Clock::now();
    if (plan.rate > 0) {
      // Request k of this connection is request k * connections + index of
      // the whole schedule.
      const double at = static_cast<double>(k * plan.connections + index) / plan.rate;
      planned = plan.start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(at));
      if (planned >= plan.end) break;
      timer.expires_at(planned);
      co_await timer.async_wait(kTuple);
    }
    if (planned >= plan.end) break;
    if (!socket.is_open()) {
      auto [ec] = co_await socket.async_connect(plan.target, kTuple);
      if (ec) {
        stats.fail("connect: " + ec.message());
        socket = tcp::socket(executor);
        timer.expires_after(std::chrono::milliseconds(10));
        co_await timer.async_wait(kTuple);
        continue;
      }
      socket.set_option(tcp::no_delay(true), ec);
      buffer.clear();
    }
    open.fetch_add(1, std::memory_order_relaxed);
    auto [wec, wn] = co_await net::async_write(socket, net::buffer(plan.request), kTuple);
    Answer answer;
    const bool read = !wec && co_await read_answer(socket, buffer, answer);
    open.fetch_sub(1, std::memory_order_relaxed);
    if (!read) {
      stats.fail(wec ? "write: " + wec.message() : std::string("connection closed mid-answer"));
      socket = tcp::socket(executor);
      continue;
    }
    record(plan, stats, planned, answer);
    if (!answer.keep_alive) socket = tcp::socket(executor);
  }
}

void print_summary(const char* name, std::vector<double>& samples) {
  std::printf("%s_count %zu\n", name, samples.size());
  if (samples.empty()) return;
  std::sort(samples.begin(), samples.end());
  auto at = [&](double q) {
    const auto i = static_cast<std::size_t>(q * static_cast<double>(samples.size()));
    return samples[std::min(i, samples.size() - 1)];
  };
  double sum = 0;
  for (double s : samples) sum += s;
  std::printf("%s_mean %.1f\n%s_p50 %.1f\n%s_p90 %.1f\n%s_p99 %.1f\n%s_p999 %.1f\n%s_max %.1f\n", name,
              sum / static_cast<double>(samples.size()), name, at(0.50), name, at(0.90), name, at(0.99), name,
              at(0.999), name, samples.back());
}

std::string request_text(const std::string& path, std::int64_t port, const std::string& key,
                         const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\nhost: 127.0.0.1:" + std::to_string(port) +
         "\r\nauthorization: Bearer " + key +
         "\r\nanthropic-version: 2023-06-01\r\ncontent-type: application/json\r\ncontent-length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace

int main(int argc, char** argv) {
  road::Args args(argc, argv);
  const std::int64_t port = args.integer("--port", 0);
  const std::string path = args.text("--path", "/v1/chat/completions");
  const std::string body = args.text("--body", "");
  const std::string key = args.text("--key", "sk-bench");
  const std::int64_t connections = args.integer("--connections", 1);
  const std::int64_t threads = std::min(args.integer("--threads", 1), connections);
  const double seconds = args.number("--seconds", 5);
  const double warmup = args.number("--warmup", 1);
  const double rate = args.number("--rate", 0);
  const double grace = args.number("--grace", 5);
  const std::int64_t requests = args.integer("--requests", 0);
  const bool ok = args.ok({"--port", "--path", "--body", "--key", "--connections", "--threads", "--seconds",
                           "--warmup", "--rate", "--grace", "--requests"});
  if (!ok || port <= 0 || port > 65535 || body.empty() || !path.starts_with("/") || connections < 1 ||
      connections > 20000 || threads < 1 || !(seconds > 0 && seconds <= 600) || !(warmup >= 0 && warmup <= 60) ||
      !(rate >= 0) || !(grace >= 0 && grace <= 60) || requests < 0) {
    std::fprintf(stderr,
                 "usage: road_client --port P --body JSON [--path /v1/...] [--connections C] [--threads T]\n"
                 "                   [--seconds S<=600] [--warmup W] [--rate R] [--grace G] [--key K]\n"
                 "                   [--requests N per connection]\n");
    return 2;
  }

  Plan plan;
  plan.request = request_text(path, port, key, body);
  // Loopback only: the benchmark never sends anywhere else.
  plan.target = tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
  plan.connections = connections;
  plan.requests = requests;
  plan.rate = rate;
  auto in = [](double s) { return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s)); };
  // A moment for every thread to start and every connection to open before
  // the schedule begins.
  plan.start = Clock::now() + std::chrono::milliseconds(50) + std::chrono::microseconds(100) * connections;
  plan.measure_from = plan.start + in(warmup);
  plan.end = plan.measure_from + in(seconds);
  const Clock::time_point hard_stop = plan.end + in(grace);

  std::vector<Stats> stats(static_cast<std::size_t>(threads));
  std::vector<std::atomic<std::int64_t>> open(static_cast<std::size_t>(threads));
  std::vector<std::thread> workers;
  for (std::int64_t t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      net::io_context context(1);
      auto& mine = stats[static_cast<std::size_t>(t)];
      auto& in_flight = open[static_cast<std::size_t>(t)];
      net::steady_timer stop(context, hard_stop);
      stop.async_wait([&](boost::system::error_code ec) {
        if (!ec) context.stop();
      });
      std::int64_t live = 0;
      for (std::int64_t c = t; c < connections; c += threads) {
        ++live;
        net::co_spawn(context, connection(plan, mine, c, in_flight), [&](std::exception_ptr) {
          if (--live == 0) stop.cancel();
        });
      }
      // Returns when every connection has ended, or at the hard stop.
      context.run();
      mine.unfinished = static_cast<std::uint64_t>(in_flight.load());
    });
  }
  for (auto& w : workers) w.join();

  Stats all;
  for (auto& s : stats) all.merge(s);
  std::printf("completed %llu\nrps %.1f\nfailed %llu\nunfinished %llu\ntokens %llu\n",
              static_cast<unsigned long long>(all.completed_in_window),
              static_cast<double>(all.completed_in_window) / seconds, static_cast<unsigned long long>(all.failed),
              static_cast<unsigned long long>(all.unfinished), static_cast<unsigned long long>(all.tokens));
  print_summary("latency_us", all.latency_us);
  print_summary("ttft_us", all.ttft_us);
  print_summary("gap_us", all.gap_us);
  if (!all.first_failure.empty()) std::fprintf(stderr, "first failure: %s\n", all.first_failure.c_str());
  return 0;
}
