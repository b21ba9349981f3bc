#include "capture/split/builder.h"

#include "capture/budget/budget.h"
#include "jsonio/compact_json.h"

namespace capture::split {

namespace {

constexpr std::size_t kEscapePiece = 65'536;

}  // namespace

bool write_json_string(spill::BudgetWriter& writer, std::string_view s) {
  // Escapes apply to single bytes, so the string can be cut anywhere.
  if (!writer.write_all("\"")) return false;
  std::string piece;
  for (std::size_t at = 0; at < s.size(); at += kEscapePiece) {
    piece.clear();
    jsonio::append_json_string(piece, s.substr(at, kEscapePiece));
    if (!writer.write_all(std::string_view(piece).substr(1, piece.size() - 2))) return false;
  }
  return writer.write_all("\"");
}

boost::json::object Builder::reference(std::string_view marker, std::size_t index) {
  boost::json::object o;
  o[marker] = static_cast<std::uint64_t>(index);
  return o;
}

std::size_t Builder::append(spill::SpillFile file, std::uint64_t bytes, bool frames) {
  parts_.push_back(Part{std::move(file), bytes, frames});
  return parts_.size() - 1;
}

std::optional<std::size_t> Builder::add_part(
    const std::function<bool(spill::BudgetWriter&)>& write, bool frames) {
  auto [n, file] = store_.new_file_numbered();
  (void)n;
  int fd = file.create();
  if (fd < 0) {
    // A directory that refuses new files is no matter of the budget; trying
    // the record again only holds it, and its answer, until its window ends.
    failed_for_good_ = true;
    return std::nullopt;
  }
  bool ok;
  bool budget_refused;
  {
    spill::BudgetWriter writer(fd, file);
    ok = write(writer);
    ok = writer.close() && ok;
    budget_refused = writer.error() == spill::WriteError::budget;
  }
  file.finish(ok ? spill::State::Done : spill::State::Lost);
  std::optional<std::uint64_t> bytes = file.wait(0);
  if (!bytes) {
    // Only the budget frees up as other records leave; a failed write or
    // read does not mend by waiting.
    if (!budget_refused) failed_for_good_ = true;
    return std::nullopt;  // released here, and so removed
  }
  return append(std::move(file), *bytes, frames);
}

bool Builder::never_fits(std::uint64_t bytes) {
  std::uint64_t held = 0;
  for (const Part& part : parts_) held = budget::add(held, part.bytes);
  if (budget::add(held, bytes) > store_.shared()->maximum_bytes) failed_for_good_ = true;
  return failed_for_good_;
}

std::optional<boost::json::object> Builder::string_part(std::string_view s) {
  auto index = add_part([&](spill::BudgetWriter& w) { return write_json_string(w, s); }, false);
  if (!index) return std::nullopt;
  return reference(*index);
}

void Builder::extract_strings(boost::json::value& value, std::uint64_t threshold) {
  if (failed_) return;
  if (auto* s = value.if_string()) {
    if (s->size() < threshold) return;
    std::optional<boost::json::object> ref = string_part(*s);
    if (!ref) {
      never_fits(budget::add(s->size(), 2));  // at least its two quotes
      failed_ = true;
      return;
    }
    value = std::move(*ref);
  } else if (auto* a = value.if_array()) {
    for (boost::json::value& element : *a) extract_strings(element, threshold);
  } else if (auto* o = value.if_object()) {
    for (auto& member : *o) extract_strings(member.value(), threshold);
  }
}

}  // namespace capture::split
