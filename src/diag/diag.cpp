/*
 * Builds one JSON object for each diagnostic event and writes it as a single prefixed line. The
 * event functions fill an object and pass it to emit, directly or through emit_texts; emit
 * serialises it and hands the line to write_line. emit_plain goes to write_line too, but adds
 * neither prefix nor JSON. write_line gives the line to the installed sink if there is one, and
 * otherwise writes it to standard error under a lock.
 */
#include "diag/diag.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>

#include "jsonio/compact_json.h"
#include "jsonio/reader.h"

namespace diag {

namespace {

std::mutex g_write_lock;
std::atomic<Sink> g_sink{nullptr};

void write_line(const std::string& line) {
  // The sink runs outside the lock, so threads that emit at once may enter it together. It
  // receives the prefix and the newline as part of the line.
  if (Sink s = g_sink.load(std::memory_order_acquire)) {
    s(line);
    return;
  }
  std::lock_guard<std::mutex> guard(g_write_lock);
  const char* p = line.data();
  std::size_t left = line.size();
  // One write() normally takes the whole line; a short write (a full pipe)
  // finishes under the same lock so that the line still stays whole.
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      // A signal interrupted the call before any byte went out, so the same range is tried again.
      // Any other error drops the rest of the line without a report.
      if (errno == EINTR) continue;
      return;
    }
    // If 150 of 200 bytes went out, the next round starts at byte 150 with 50 left.
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

void emit(const boost::json::object& fields) {
  std::string line;
  line.reserve(128);
  line.append(kPrefix);
  // Appending to the one buffer keeps prefix, object and newline together, so that a single write
  // can take them.
  jsonio::append_compact_json(line, boost::json::value(fields));
  line.push_back('\n');
  write_line(line);
}

void emit_texts(std::string_view event,
                std::initializer_list<std::pair<std::string_view, std::string_view>> members) {
  boost::json::object line;
  // Set first because a Boost.JSON object keeps insertion order. A member that is itself named
  // "event" would replace this value.
  line["event"] = event;
  for (const auto& [key, value] : members) line[key] = value;
  emit(line);
}

void emit_plain(std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  write_line(line);
}

Sink set_sink_for_tests(Sink sink) { return g_sink.exchange(sink, std::memory_order_acq_rel); }

void wire_contract_failed(std::string_view contract, std::string_view reason, std::string_view member) {
  boost::json::object line;
  line["event"] = "wire_contract_failed";
  line["contract"] = contract;
  line["reason"] = reason;
  // Null rather than left out, so the line has the same keys either way.
  if (!member.empty()) line["member"] = member;
  else line["member"] = nullptr;
  emit(line);
}

void wire_contract_failed(std::string_view contract, const jsonio::Error& error) {
  wire_contract_failed(contract, error.text(), error.member);
}

namespace {

void place_members(boost::json::object& line, const std::optional<HostPlace>& place) {
  // raised_file and raised_line appear only when a second place is known, whereas file and line
  // are present in every case, as null without a place.
  if (place) {
    line["file"] = place->file;
    line["line"] = place->line;
    if (!place->raised_file.empty()) {
      line["raised_file"] = place->raised_file;
      line["raised_line"] = place->raised_line;
    }
  } else {
    line["file"] = nullptr;
    line["line"] = nullptr;
  }
}

}  // namespace

void control_plane_call_failed(std::string_view method, std::string_view fault, std::string_view type,
                               const std::optional<HostPlace>& place) {
  boost::json::object line;
  line["event"] = "control_plane_call_failed";
  line["method"] = method;
  line["fault"] = fault;
  if (type.empty()) line["type"] = nullptr;
  else line["type"] = type;
  place_members(line, place);
  emit(line);
}

void capture_sink_failed(std::string_view type, const std::optional<HostPlace>& place) {
  boost::json::object line;
  line["event"] = "capture_sink_failed";
  line["type"] = type;
  place_members(line, place);
  emit(line);
}

void capture_sink_reply_refused(std::string_view fault, std::string_view type, std::size_t records,
                                std::optional<std::size_t> answers) {
  boost::json::object line;
  line["event"] = "capture_sink_reply_refused";
  line["fault"] = fault;
  line["type"] = type;
  line["records"] = records;
  // Both arms are wrapped because the conditional operator needs one common type. A length of 0 is
  // written as 0 and stays distinct from null.
  line["answers"] = answers ? boost::json::value(*answers) : boost::json::value(nullptr);
  emit(line);
}

void admission_escalated(std::string_view method, std::string_view reason_class) {
  emit_texts("admission_escalated", {{"method", method}, {"class", reason_class}});
}

void answer_not_encoded(std::string_view protocol, std::string_view reason) {
  emit_texts("answer_not_encoded", {{"protocol", protocol}, {"reason", reason}});
}

void handler_failed(std::string_view method, std::string_view route, std::string_view error) {
  emit_texts("handler_failed", {{"method", method}, {"route", route}, {"error", error}});
}

}  // namespace diag
