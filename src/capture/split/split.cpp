#include "capture/split/split.h"

#include <unistd.h>

#include <atomic>

#include "capture/relay/relay.h"
#include "capture/split/frames.h"
#include "capture/split/part_seed.h"
#include "common/clock.h"
#include "common/sha256.h"
#include "jsonio/compact_json.h"

namespace capture::split {

namespace {

using boost::json::object;
using boost::json::value;

std::atomic<std::uint64_t> g_split_counter{0};

void append_le(std::string& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// The messages part: the background one when the collector made it, else
// one written now from the context's request. A failure when the split
// cannot go on.
std::optional<Failure> messages_part(const delivery::CaptureRecord& record, Builder& builder,
                                     value& context, std::chrono::seconds wait_limit) {
  std::optional<std::size_t> index;
  if (std::shared_ptr<spill::PendingPart> pending = record.background_messages()) {
    // A background part that failed, or never finished, never will.
    auto file = pending->wait_until(std::chrono::steady_clock::now() + wait_limit);
    if (!file) return Failure::impossible;
    std::optional<std::uint64_t> bytes = file->wait(0);
    if (!bytes) return Failure::impossible;
    index = builder.append(std::move(*file), *bytes, false);
  } else {
    const value* request = record.context().is_object() ? record.context().as_object().if_contains("request")
                                                        : nullptr;
    const value* messages = request != nullptr && request->is_object()
                                ? request->as_object().if_contains("messages")
                                : nullptr;
    if (messages == nullptr) return std::nullopt;
    index = builder.add_part(
        [&](spill::BudgetWriter& w) { return w.write_all(jsonio::compact_json(*messages)); }, false);
    if (!index) {
      return builder.never_fits(jsonio::compact_json_size(*messages)) ? Failure::impossible
                                                                        : Failure::unavailable;
    }
  }
  if (object* ctx = context.if_object()) {
    if (value* request = ctx->if_contains("request"); request != nullptr && request->is_object()) {
      request->as_object()["messages"] = builder.reference(*index);
    }
  }
  return std::nullopt;
}

// What became of a spilled response: written as parts, withdrawn from the
// record (its members null), or waiting for room to read it back in.
enum class SpilledOutcome { written, withdrawn, later };

// The spilled response written as parts. A whole body's read back holds its
// room in `held` until the split is done with the value read.
SpilledOutcome spilled_response(const delivery::ResponseView& r, const relay::Secrets& secrets, Builder& builder,
                                object& record_value, std::chrono::seconds wait_limit,
                                std::unique_ptr<jsonio::Claim>& held) {
  spill::SpillFile file = *r.file;  // the split's own handle
  std::optional<std::uint64_t> done = file.wait(static_cast<std::uint64_t>(wait_limit.count()));
  if (r.event_stream) {
    bool dropped = false;
    std::optional<std::size_t> index;
    if (done) {
      index = frames_part(builder, file, secrets, dropped);
    } else {
      index = builder.add_part([](spill::BudgetWriter&) { return true; }, true);
      dropped = true;
    }
    if (!index) return SpilledOutcome::withdrawn;
    bool truncated = r.truncated || file.truncated() || dropped;
    record_value["response"] = object{{"kind", "sse"},
                                      {"status", r.status},
                                      {"frames", builder.reference(*index)},
                                      {"truncated", truncated},
                                      {"client_disconnected", r.client_disconnected},
                                      {"source_json", nullptr}};
    return SpilledOutcome::written;
  }
  if (!done || r.truncated || file.truncated() || r.client_disconnected) return SpilledOutcome::withdrawn;
  // A body that could never be read back within its room is withdrawn; one
  // whose room others hold now is read when a later try finds it.
  if (r.read_back == nullptr) return SpilledOutcome::withdrawn;
  SeededFile body = read_seeded_file(file, *done, *r.read_back, builder, secrets);
  if (body.outcome == ReadBack::no_room_now) return SpilledOutcome::later;
  if (body.outcome != ReadBack::read) return SpilledOutcome::withdrawn;
  held = std::move(body.held);
  record_value["response"] = object{
      {"kind", "json"}, {"status", r.status}, {"body", std::move(*body.value)}, {"source_json", nullptr}};
  return SpilledOutcome::written;
}

// The raw relayed body, stored as the whole record stores one (its numbers
// and its U+0000 alike), its long strings read straight into parts.
void wire_request_body(std::string_view bytes, Builder& builder, object& record_value) {
  relay::StoredBody body =
      relay::stored_body(bytes, [&](std::string_view text) { return read_seeded(text, builder); });
  value* transport = record_value.if_contains("transport");
  if (transport == nullptr || !transport->is_object()) return;
  value* wire = transport->as_object().if_contains("wire_request");
  if (wire == nullptr || !wire->is_object()) return;
  relay::store_body(wire->as_object(), std::move(body));
}

}  // namespace

std::string new_marker(std::string_view request_id) {
  std::string seed(request_id);
  append_le(seed, common::unix_nanos_now(), 8);
  append_le(seed, 0, 8);  // the upper half of the 128-bit count
  append_le(seed, g_split_counter.fetch_add(1, std::memory_order_relaxed), 8);
  append_le(seed, static_cast<std::uint32_t>(::getpid()), 4);
  auto digest = common::sha256(seed);
  return std::string(kMarkerPrefix) + common::hex_lower(digest.data(), 12);
}

common::Expected<Result, Failure> split(const delivery::CaptureRecord& record,
                                        const spill::SpillStore& store, std::uint64_t limit,
                                        std::chrono::seconds wait_limit) {
  Builder builder(new_marker(record.request_id()), store);
  value context = context_without_messages(record.context());
  if (auto failure = messages_part(record, builder, context, wait_limit)) {
    return common::unexpected(*failure);
  }

  std::optional<object> full = record.full_form(context);
  if (!full) return common::unexpected(Failure::impossible);
  object record_value = std::move(*full);
  context = nullptr;

  const delivery::ResponseView response = record.response();
  // The room a whole body read back holds, kept until the record is encoded.
  std::unique_ptr<jsonio::Claim> read_back;
  if (response.kind == delivery::ResponseView::Kind::spilled && response.file != nullptr) {
    switch (spilled_response(response, record.secrets(), builder, record_value, wait_limit, read_back)) {
      case SpilledOutcome::written:
        break;
      case SpilledOutcome::later:
        return common::unexpected(Failure::unavailable);
      case SpilledOutcome::withdrawn:
        record_value["provider_reasoning"] = nullptr;
        record_value["provider_tool_calls_json"] = nullptr;
        record_value["response"] = nullptr;
        break;
    }
  }
  if (std::optional<std::string_view> body = record.wire_request_body()) {
    wire_request_body(*body, builder, record_value);
  }

  value whole(std::move(record_value));
  auto failure = [&builder] {
    return builder.failed_for_good() ? Failure::impossible : Failure::unavailable;
  };
  builder.extract_strings(whole, store.part_threshold_bytes());
  if (builder.failed()) return common::unexpected(failure());
  if (jsonio::compact_json_size(whole) > limit) {
    builder.extract_strings(whole, 4'096);
    if (builder.failed()) return common::unexpected(failure());
    if (jsonio::compact_json_size(whole) > limit) return common::unexpected(Failure::impossible);
  }
  return Result{jsonio::compact_json(whole), builder.marker(), std::move(builder.parts())};
}

}  // namespace capture::split
