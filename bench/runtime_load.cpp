// The run time under load, beside bare baselines built in the same program:
//   runtime_load gateway PORT  serves the gateway (its server, routes and
//                              bridge, with a control plane answering at once)
//                              on 127.0.0.1 until SIGTERM
//   runtime_load bare PORT     serves the same bytes for GET /health/live from
//                              a bare Asio/Beast server, one loop per
//                              processor, until SIGTERM
//   runtime_load bridge        prints the median of a control-plane round trip
//                              through the bridge and of a bare thread-to-thread
//                              handoff and back, in microseconds
// bench/runtime_load.py drives the servers with wrk.

#include <sched.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "bench/road/loops.h"
#include "bridge/bridge.h"
#include "runtime/runtime.h"
#include "server/config.h"
#include "gateway/run.h"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr auto kTuple = net::as_tuple(net::use_awaitable);

// A control plane that answers every call at once.
struct InstantWorker final : bridge::Worker {
  void run(bridge::JobQueue& jobs) override {
    while (auto job = jobs.next()) job->reply(std::string("true"));
  }
};

std::shared_ptr<bridge::Bridge> start_bridge(std::size_t threads) {
  auto b = bridge::Bridge::start(threads, [](std::size_t) {
    return std::unique_ptr<bridge::Worker>(new InstantWorker());
  });
  if (!b) {
    std::fprintf(stderr, "bridge: %s\n", b.error().reason.c_str());
    std::exit(1);
  }
  return *b;
}

int serve_gateway(int port) {
  auto config = server::read_serve_config(R"({"host":"127.0.0.1","port":)" +
                                          std::to_string(port) + "}");
  if (!config) {
    std::fprintf(stderr, "config: %s\n", config.error().c_str());
    return 1;
  }
  auto bridge = start_bridge(server::derive_settings(*config).bridge_threads);
  auto rt = runtime::Runtime::build();
  if (!rt) return 1;
  gateway::RunInputs in;
  in.config = std::move(*config);
  in.bridge = bridge;
  std::promise<std::string> done;
  net::co_spawn(
      (*rt)->context(),
      [&done, in = std::move(in)]() mutable -> net::awaitable<void> {
        auto r = co_await gateway::run(std::move(in));
        done.set_value(r ? std::string() : r.error());
      },
      net::detached);
  std::string error = done.get_future().get();
  bridge->hold_replies();
  (*rt)->shutdown();
  bridge->release_replies();
  bridge->shutdown();
  if (!error.empty()) std::fprintf(stderr, "serve: %s\n", error.c_str());
  return error.empty() ? 0 : 1;
}

net::awaitable<void> bare_session(tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    bhttp::request<bhttp::string_body> req;
    auto [ec, n] = co_await bhttp::async_read(stream, buffer, req, kTuple);
    if (ec) co_return;
    bhttp::response<bhttp::string_body> res;
    res.version(req.version());
    res.keep_alive(req.keep_alive());
    if (req.target() == "/health/live") {
      res.result(200);
      res.set("content-type", "application/json");
      res.body() = R"({"status":"live"})";
    } else {
      res.result(404);
    }
    res.prepare_payload();
    auto [wec, wn] = co_await bhttp::async_write(stream, res, kTuple);
    if (wec || !req.keep_alive()) co_return;
  }
}

// The bare baseline: one io_context per processor, each with its own
// listener, each connection a plain Beast session.
int serve_bare(int port) {
  road::serve_on_loops(static_cast<unsigned short>(port), runtime::allowed_processors(), bare_session);
  return 0;
}

double median_us(std::vector<double>& samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

constexpr int kWarmup = 2000;
constexpr int kSamples = 20000;

// One coroutine on a loop awaiting one call after another, as a request
// with one connection does.
double bridge_round_trip() {
  auto bridge = start_bridge(1);
  auto rt = std::move(*runtime::Runtime::build(1));
  std::promise<std::vector<double>> result;
  net::co_spawn(
      rt->context(),
      [&]() -> net::awaitable<void> {
        std::vector<double> samples;
        samples.reserve(kSamples);
        for (int i = 0; i < kWarmup + kSamples; ++i) {
          auto start = Clock::now();
          auto r = co_await bridge->call("readiness", "{}");
          auto spent = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
          if (!r) std::abort();
          if (i >= kWarmup) samples.push_back(spent);
        }
        result.set_value(std::move(samples));
      },
      net::detached);
  auto samples = result.get_future().get();
  bridge->hold_replies();
  rt->shutdown();
  bridge->release_replies();
  bridge->shutdown();
  return median_us(samples);
}

// The plain way to hand work to another thread and wait for its answer: a
// mutex and a condition variable each way.
double bare_handoff() {
  std::mutex m;
  std::condition_variable to_worker, to_caller;
  int asked = 0, answered = 0;
  bool stop = false;
  std::thread worker([&] {
    std::unique_lock<std::mutex> lock(m);
    for (;;) {
      to_worker.wait(lock, [&] { return stop || asked > answered; });
      if (stop) return;
      ++answered;
      to_caller.notify_one();
    }
  });
  std::vector<double> samples;
  samples.reserve(kSamples);
  for (int i = 0; i < kWarmup + kSamples; ++i) {
    auto start = Clock::now();
    {
      std::unique_lock<std::mutex> lock(m);
      ++asked;
      to_worker.notify_one();
      to_caller.wait(lock, [&] { return answered == asked; });
    }
    auto spent = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    if (i >= kWarmup) samples.push_back(spent);
  }
  {
    std::lock_guard<std::mutex> lock(m);
    stop = true;
  }
  to_worker.notify_one();
  worker.join();
  return median_us(samples);
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if ((mode == "gateway" || mode == "bare") && argc > 2) {
    int port = std::atoi(argv[2]);
    return mode == "gateway" ? serve_gateway(port) : serve_bare(port);
  }
  if (mode == "bridge") {
    double bare = bare_handoff();
    double through_bridge = bridge_round_trip();
    std::printf("bridge_round_trip_us %.2f\nbare_handoff_us %.2f\n", through_bridge, bare);
    return 0;
  }
  std::fprintf(stderr, "usage: runtime_load gateway PORT | bare PORT | bridge\n");
  return 2;
}
