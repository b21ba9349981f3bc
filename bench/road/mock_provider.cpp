// A fast stand-in for the providers the road benchmark reaches: it answers
// POST /v1/chat/completions as an OpenAI-style chat endpoint and POST
// /v1/messages as an Anthropic-style messages endpoint, as one JSON body or,
// when the request asks to stream, as server-sent events with a set number of
// content chunks and a set gap before each of them (with no gap, the whole
// stream in one write, as a provider whose answer is ready). One event loop per
// thread, each with its own listener; the driver gives as many threads as it
// gave the mock processors.
//
//   road_mock --port P --threads T [--chunks N] [--gap-us G]
//
// Runs on 127.0.0.1 until SIGTERM or SIGINT.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "bench/road/args.h"
#include "bench/road/loops.h"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = net::ip::tcp;
constexpr auto kTuple = net::as_tuple(net::use_awaitable);

// The wire texts of one protocol, each already framed as HTTP/1.1 (a whole
// response, or the pieces of a chunked one).
struct Script {
  std::string whole;       // the non-streamed response, head and body
  std::string opening;     // stream head and the frames before the content
  std::string token;       // one content chunk
  std::string closing;     // the frames after the content and the last chunk
  std::string closing_usage;  // the same with a usage frame (chat only)
  // Without a gap: the whole stream, without and with the usage frame.
  std::string at_once;
  std::string at_once_usage;
};

std::string http_chunk(std::string_view data) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return std::string(size) + std::string(data) + "\r\n";
}

std::string whole_response(std::string_view body) {
  return "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: " +
         std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

constexpr std::string_view kStreamHead =
    "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ncache-control: no-cache\r\n"
    "transfer-encoding: chunked\r\n\r\n";
constexpr std::string_view kLastChunk = "0\r\n\r\n";
constexpr std::string_view kWord = "word ";

std::string repeat_word(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += kWord;
  return out;
}

// Fixed provider frames: data, not output of the gateway's JSON writer.
Script chat_script(int chunks) {
  const std::string n = std::to_string(chunks);
  const std::string usage =
      R"({"prompt_tokens":10,"completion_tokens":)" + n + R"(,"total_tokens":)" + std::to_string(10 + chunks) + "}";
  const std::string head = R"({"id":"chatcmpl-mock","object":"chat.completion.chunk","created":1700000000,"model":"mock-model",)";
  Script s;
  s.whole = whole_response(
      R"({"id":"chatcmpl-mock","object":"chat.completion","created":1700000000,"model":"mock-model",)"
      R"("choices":[{"index":0,"message":{"role":"assistant","content":")" +
      repeat_word(chunks) + R"("},"finish_reason":"stop"}],"usage":)" + usage + "}");
  s.opening = std::string(kStreamHead) +
              http_chunk("data: " + head +
                         R"("choices":[{"index":0,"delta":{"role":"assistant","content":""},"finish_reason":null}]})"
                         "\n\n");
  s.token = http_chunk("data: " + head + R"("choices":[{"index":0,"delta":{"content":")" +
                       std::string(kWord) + R"("},"finish_reason":null}]})" "\n\n");
  const std::string finish =
      "data: " + head + R"("choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})" "\n\n";
  const std::string usage_frame = "data: " + head + R"("choices":[],"usage":)" + usage + "}\n\n";
  s.closing = http_chunk(finish + "data: [DONE]\n\n") + std::string(kLastChunk);
  s.closing_usage = http_chunk(finish + usage_frame + "data: [DONE]\n\n") + std::string(kLastChunk);
  return s;
}

std::string sse_event(std::string_view name, std::string_view data) {
  return "event: " + std::string(name) + "\ndata: " + std::string(data) + "\n\n";
}

Script messages_script(int chunks) {
  const std::string n = std::to_string(chunks);
  Script s;
  s.whole = whole_response(
      R"({"id":"msg_mock","type":"message","role":"assistant","model":"mock-model",)"
      R"("content":[{"type":"text","text":")" + repeat_word(chunks) +
      R"("}],"stop_reason":"end_turn","stop_sequence":null,"usage":{"input_tokens":10,"output_tokens":)" + n + "}}");
  s.opening = std::string(kStreamHead) +
              http_chunk(sse_event("message_start",
                                   R"({"type":"message_start","message":{"id":"msg_mock","type":"message",)"
                                   R"("role":"assistant","model":"mock-model","content":[],"stop_reason":null,)"
                                   R"("stop_sequence":null,"usage":{"input_tokens":10,"output_tokens":1}}})") +
                         sse_event("content_block_start",
                                   R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"));
  s.token = http_chunk(sse_event(
      "content_block_delta",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")" + std::string(kWord) + "\"}}"));
  s.closing = http_chunk(sse_event("content_block_stop", R"({"type":"content_block_stop","index":0})") +
                         sse_event("message_delta",
                                   R"({"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},)"
                                   R"("usage":{"output_tokens":)" + n + "}}") +
                         sse_event("message_stop", R"({"type":"message_stop"})")) +
              std::string(kLastChunk);
  s.closing_usage = s.closing;
  return s;
}

struct Settings {
  int chunks = 16;
  std::chrono::microseconds gap{0};
  Script chat;
  Script messages;
};

const std::string kNotFound =
    "HTTP/1.1 404 Not Found\r\ncontent-type: application/json\r\ncontent-length: 2\r\n\r\n{}";

// Whether the compact request body asks for `member` to be true. The gateway
// and the load client both write compact JSON, so a plain search is enough
// for a stand-in that must not spend its time parsing.
bool asks(std::string_view body, std::string_view member) {
  return body.find(member) != std::string_view::npos;
}

net::awaitable<bool> write_all(tcp::socket& socket, std::string_view bytes) {
  auto [ec, n] = co_await net::async_write(socket, net::buffer(bytes.data(), bytes.size()), kTuple);
  co_return !ec;
}

net::awaitable<bool> stream(tcp::socket& socket, const Settings& settings, const Script& script,
                            bool usage) {
  if (settings.gap.count() == 0) co_return co_await write_all(socket, usage ? script.at_once_usage : script.at_once);
  if (!co_await write_all(socket, script.opening)) co_return false;
  net::steady_timer timer(socket.get_executor());
  for (int i = 0; i < settings.chunks; ++i) {
    if (settings.gap.count() > 0) {
      timer.expires_after(settings.gap);
      auto [ec] = co_await timer.async_wait(kTuple);
      if (ec) co_return false;
    }
    if (!co_await write_all(socket, script.token)) co_return false;
  }
  co_return co_await write_all(socket, usage ? script.closing_usage : script.closing);
}

net::awaitable<void> session(tcp::socket socket, const Settings& settings) {
  beast::flat_buffer buffer;
  for (;;) {
    bhttp::request_parser<bhttp::string_body> parser;
    auto [hec, hn] = co_await bhttp::async_read_header(socket, buffer, parser, kTuple);
    if (hec) co_return;
    // A client that waits for leave to send a larger body would otherwise
    // add its own wait to every figure.
    if (beast::iequals(parser.get()[bhttp::field::expect], "100-continue") &&
        !co_await write_all(socket, "HTTP/1.1 100 Continue\r\n\r\n")) {
      co_return;
    }
    auto [ec, n] = co_await bhttp::async_read(socket, buffer, parser, kTuple);
    if (ec) co_return;
    const bhttp::request<bhttp::string_body>& req = parser.get();
    const Script* script = nullptr;
    if (req.method() == bhttp::verb::post && req.target() == "/v1/chat/completions") script = &settings.chat;
    if (req.method() == bhttp::verb::post && req.target() == "/v1/messages") script = &settings.messages;
    bool ok;
    if (script == nullptr) {
      ok = co_await write_all(socket, kNotFound);
    } else if (asks(req.body(), R"("stream":true)")) {
      ok = co_await stream(socket, settings, *script, asks(req.body(), R"("include_usage":true)"));
    } else {
      ok = co_await write_all(socket, script->whole);
    }
    if (!ok || !req.keep_alive()) co_return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  road::Args args(argc, argv);
  const auto port = args.integer("--port", 0);
  Settings settings;
  settings.chunks = static_cast<int>(args.integer("--chunks", 16));
  settings.gap = std::chrono::microseconds(args.integer("--gap-us", 0));
  const auto threads = args.integer("--threads", 0);
  if (!args.ok({"--port", "--chunks", "--gap-us", "--threads"}) || port <= 0 || port > 65535 ||
      settings.chunks < 1 || settings.chunks > 100000 || settings.gap.count() < 0 || threads < 1 ||
      threads > 256) {
    std::fprintf(stderr, "usage: road_mock --port P --threads T [--chunks N>=1] [--gap-us G]\n");
    return 2;
  }
  settings.chat = chat_script(settings.chunks);
  settings.messages = messages_script(settings.chunks);
  if (settings.gap.count() == 0) {
    for (Script* script : {&settings.chat, &settings.messages}) {
      std::string content;
      for (int i = 0; i < settings.chunks; ++i) content += script->token;
      script->at_once = script->opening + content + script->closing;
      script->at_once_usage = script->opening + content + script->closing_usage;
    }
  }

  road::serve_on_loops(static_cast<unsigned short>(port), static_cast<std::size_t>(threads),
                       [&settings](tcp::socket socket) { return session(std::move(socket), settings); });
  return 0;
}
