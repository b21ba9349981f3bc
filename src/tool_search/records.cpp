/*
 * Binds JSON members to the fields of the tool-search structs through static tables, and decodes
 * either an already parsed value or raw text with them. Each entry point hands a reader to
 * read_object, directly or through the read_into overloads, which checks the kind and lets the
 * table fill the struct. A table is built on first use and shared by later calls, so it must hold
 * nothing about a single read.
 */
#include "tool_search/records.h"

#include "jsonio/record.h"
#include "jsonio/value_reader.h"

namespace tool_search {

namespace {

// These records have only the object form.
template <class T>
void read_object(jsonio::Reader& r, const jsonio::Record<T>& record, T& out) {
  // The kind is checked before the table reads, so that an array or a string is reported against
  // the record's name, as in "struct ToolSearchRound".
  if (r.peek() != jsonio::Kind::Object) r.fail_type("struct " + std::string(record.name()));
  record.read(r, out, jsonio::Source::buffered);
}

const jsonio::Record<ToolSearchAdmission>& admission_record() {
  // Only tool_name is a required member. The others start from the struct's own initial values,
  // such as 3 for max_rounds.
  static const jsonio::Record<ToolSearchAdmission> kRecord(
      "ToolSearchAdmission", {
                                 jsonio::required("tool_name", &ToolSearchAdmission::tool_name),
                                 jsonio::optional("deferred", &ToolSearchAdmission::deferred),
                                 jsonio::optional("surface_shape", &ToolSearchAdmission::surface_shape),
                                 jsonio::optional("max_rounds", &ToolSearchAdmission::max_rounds),
                             });
  return kRecord;
}

const jsonio::Record<ToolSearchRound>& round_record() {
  static const jsonio::Record<ToolSearchRound> kRecord(
      "ToolSearchRound", {
                             jsonio::required("call_id", &ToolSearchRound::call_id),
                             jsonio::optional("query", &ToolSearchRound::query),
                             jsonio::optional("pattern", &ToolSearchRound::pattern),
                             jsonio::optional("matched", &ToolSearchRound::matched),
                             jsonio::optional("matched_tools", &ToolSearchRound::matched_tools),
                             jsonio::optional("declared_name", &ToolSearchRound::declared_name),
                         });
  return kRecord;
}

const jsonio::Record<ToolSearchRoundReply>& reply_record() {
  static const jsonio::Record<ToolSearchRoundReply> kRecord(
      "ToolSearchRoundReply",
      {
          jsonio::custom<ToolSearchRoundReply>("wire", true,
                                               [](jsonio::Reader& r, ToolSearchRoundReply& out) {
                                                 // The wire member is decoded by deployment_wire's
                                                 // own function, so it takes a custom entry where the
                                                 // other members use a field pointer.
                                                 deployment_wire::read_rung(r, out.wire, jsonio::Source::buffered);
                                               }),
          jsonio::optional("rounds", &ToolSearchRoundReply::rounds),
          jsonio::optional("exhausted", &ToolSearchRoundReply::exhausted),
      });
  return kRecord;
}

}  // namespace

void read_into(jsonio::Reader& r, ToolSearchAdmission& out) { read_object(r, admission_record(), out); }

void read_into(jsonio::Reader& r, ToolSearchRound& out) { read_object(r, round_record(), out); }

// Goes through jsonio's overload for optionals because null is a valid value here; read_object
// alone would refuse it as a non-object.
jsonio::Result<std::optional<ToolSearchAdmission>> read_tool_search(const boost::json::value& value) {
  return jsonio::read_value<std::optional<ToolSearchAdmission>>(
      value, [](jsonio::Reader& r, std::optional<ToolSearchAdmission>& out) { jsonio::read_into(r, out); });
}

// The reply has no read_into overload, so the lambda names its table directly. The claim is only
// passed on to the parser and may be null.
jsonio::Result<ToolSearchRoundReply> parse_round_reply(std::string_view text, jsonio::Claim* claim) {
  return jsonio::read_text<ToolSearchRoundReply>(
      text, [](jsonio::Reader& r, ToolSearchRoundReply& out) { read_object(r, reply_record(), out); },
      jsonio::ParseOptions{.claim = claim});
}

}  // namespace tool_search
