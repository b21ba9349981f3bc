/*
 * Turns a spilled event stream into a frames part with one line of JSON per event. Bytes go from
 * copy_file through feed, which cuts them into lines, to line, which gathers data fields, and to
 * finish_event, which handles the event at its blank line. When there are secrets the file is read
 * twice, and cuts name events by number, so both readings must number and drop events alike.
 */
#include "capture/split/frames.h"

#include <unistd.h>

#include <cerrno>

#include "jsonio/compact_json.h"
#include "jsonio/reader.h"
#include "text/unicode.h"

namespace capture::split {

namespace {

constexpr std::size_t kReadBuffer = 8'192;
constexpr std::string_view kData = "data:";

}  // namespace

bool FramesCopier::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    std::size_t lf = bytes.find('\n');
    std::string_view piece = bytes.substr(0, lf);
    if (!overlong_) {
      if (line_.size() + piece.size() > kMaximumEventBytes) {
        overlong_ = true;
        line_.clear();
        line_.shrink_to_fit();
      } else {
        line_.append(piece);
      }
    }
    // An unfinished line waits in line_ for the next call. Bytes after the last blank line of the
    // stream never become an event.
    if (lf == std::string_view::npos) return true;
    bytes.remove_prefix(lf + 1);
    if (overlong_) {
      // Skipped through its line feed; the event it belonged to is lost.
      overlong_ = false;
      dropped_ = true;
      // Stays set until the next blank line, so the rest of this event's data is ignored rather
      // than written as a shortened event.
      dropping_ = true;
      data_.clear();
      has_data_ = false;
      continue;
    }
    std::string_view text(line_);
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    bool ok = line(text);
    line_.clear();
    if (!ok) return false;
  }
  return true;
}

bool FramesCopier::line(std::string_view text) {
  if (text.empty()) return finish_event();
  if (!text.starts_with(kData) || dropping_) return true;
  std::string_view value = text.substr(kData.size());
  if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  // The joining line feed counts too. With 67,108,860 bytes held, a value of 2 makes 67,108,863
  // and is kept; a value of 3 reaches the limit and drops the event.
  if (data_.size() + value.size() + (has_data_ ? 1 : 0) >= kMaximumEventBytes) {
    dropped_ = true;
    dropping_ = true;
    data_.clear();
    has_data_ = false;
    return true;
  }
  if (has_data_) data_.push_back('\n');
  data_.append(value);
  has_data_ = true;
  return true;
}

bool FramesCopier::finish_event() {
  dropping_ = false;
  if (!has_data_) return true;
  // Counted before the two modes part, and only for events with data, so a number means the same
  // event in both readings.
  const std::uint32_t event = events_++;
  if (scrub_ != nullptr) {
    scrub_->read(data_, *found_);
    data_.clear();
    has_data_ = false;
    return true;
  }
  if (cuts_ != nullptr) {
    // The request's secrets cut where this event, alone or with others,
    // spells one.
    const std::size_t from = next_cut_;
    while (next_cut_ < cuts_->size() && (*cuts_)[next_cut_].text == event) ++next_cut_;
    // The cuts are sorted, so one forward index is enough. With cuts for events 0, 2 and 2, event
    // 1 takes none and event 2 takes the range from 1 to 3.
    if (next_cut_ > from) data_ = relay::apply_cuts(data_, *cuts_, from, next_cut_);
  }
  auto parsed = jsonio::parse(data_);
  // Data that is not JSON, such as [DONE], is kept as a JSON string, whose line feeds are escaped,
  // so the event still fills one line.
  boost::json::value v = parsed ? std::move(*parsed) : boost::json::value(text::repair_utf8(data_));
  data_.clear();
  has_data_ = false;
  std::string out = jsonio::compact_json(v);
  out.push_back('\n');
  return out_->write_all(out);
}

namespace {

// Feeds the whole spill file to `copier`; false when it could not be read
// or written.
bool copy_file(const spill::SpillFile& spill, FramesCopier& copier) {
  int fd = spill.open_for_reading();
  if (fd < 0) return false;
  char buffer[kReadBuffer];
  bool ok = true;
  while (ok) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    ok = copier.feed(std::string_view(buffer, static_cast<std::size_t>(n)));
  }
  ::close(fd);
  return ok;
}

}  // namespace

std::optional<std::size_t> frames_part(Builder& builder, const spill::SpillFile& spill,
                                       const relay::Secrets& secrets, bool& dropped) {
  std::vector<relay::Cut> cuts;
  if (!secrets.empty()) {
    relay::Scrub scrub(secrets);
    FramesCopier finder(scrub, cuts);
    if (!copy_file(spill, finder)) return std::nullopt;
    relay::sort_cuts(cuts);
  }
  return builder.add_part(
      [&](spill::BudgetWriter& w) {
        FramesCopier copier(w, cuts);
        const bool ok = copy_file(spill, copier);
        // Taken from the copying pass, and also when that pass fails.
        dropped = copier.dropped();
        return ok;
      },
      true);
}

}  // namespace capture::split
