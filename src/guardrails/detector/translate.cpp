#include "guardrails/detector/translate.h"

#include "text/unicode.h"

namespace guardrails::detector {

namespace {

using Result = common::Expected<std::string, std::string>;

// The ASCII forms of the Perl classes, as whole classes outside brackets and
// as members inside them.
constexpr std::string_view kDigit = "0-9";
constexpr std::string_view kWord = "0-9A-Za-z_";
constexpr std::string_view kSpace = "\\t\\n\\x0C\\r ";  // no vertical tab

std::string_view perl_members(char c) {
  switch (c) {
    case 'd': case 'D': return kDigit;
    case 'w': case 'W': return kWord;
    case 's': case 'S': return kSpace;
    default: return {};
  }
}

bool is_backreference(char32_t c) { return c >= U'1' && c <= U'9'; }

class Translator {
 public:
  explicit Translator(std::string_view in) : in_(in) {}

  Result run() {
    while (pos_ < in_.size()) {
      std::string_view error = in_class_ ? class_step() : outside_step();
      if (!error.empty()) return common::unexpected(std::string(error));
    }
    if (in_class_) return common::unexpected(std::string("unterminated character class"));
    return std::move(out_);
  }

 private:
  // The character at the read position, not consumed.
  text::Decoded peek(std::size_t at) const { return text::decode(in_, at); }

  std::string_view raw(std::size_t at, std::size_t length) const { return in_.substr(at, length); }

  // Reads one escape (the backslash at the read position). `perl` writes the
  // translation of a Perl class letter; other escapes are copied whole.
  template <class Perl>
  std::string_view escape(Perl&& perl) {
    if (pos_ + 1 >= in_.size()) return "trailing escape";
    text::Decoded d = peek(pos_ + 1);
    if (is_backreference(d.code_point)) return "backreferences are not supported";
    std::string_view error;
    if (!perl(d.code_point, error)) out_.append(raw(pos_, 1 + d.length));
    pos_ += 1 + d.length;
    count_ += 2;
    return error;
  }

  std::string_view outside_step() {
    text::Decoded d = peek(pos_);
    if (d.code_point == U'\\') {
      return escape([this](char32_t c, std::string_view&) {
        switch (c) {
          case U'd': case U'w': case U's':
            out_.append("[").append(perl_members(static_cast<char>(c))).append("]");
            return true;
          case U'D': case U'W': case U'S':
            out_.append("[^").append(perl_members(static_cast<char>(c))).append("]");
            return true;
          // RE2's own \b and \B are ASCII word boundaries (it has no
          // "(?-u:" groups to ask for them).
          case U'b': out_.append("\\b"); return true;
          case U'B': out_.append("\\B"); return true;
          default: return false;
        }
      });
    }
    if (d.code_point == U'[') {
      in_class_ = true;
      class_start_ = pos_;
      count_ = 0;
    }
    out_.append(raw(pos_, d.length));
    pos_ += d.length;
    return {};
  }

  std::string_view class_step() {
    text::Decoded d = peek(pos_);
    switch (d.code_point) {
      case U'\\':
        return escape([this](char32_t c, std::string_view& error) {
          switch (c) {
            case U'd': case U'w': case U's':
              out_.append(perl_members(static_cast<char>(c)));
              return true;
            case U'D': case U'W': case U'S':
              error = "negated perl class inside a class";
              return true;
            case U'b': case U'B':
              error = "word boundary inside a class";
              return true;
            default: return false;
          }
        });
      case U'&':
      case U'~':
        // Set operators in the authored syntax's engine family; literal here.
        out_.push_back('\\');
        break;
      case U'-':
        if (pos_ + 1 < in_.size() && in_[pos_ + 1] == '-') return "ambiguous class subtraction syntax";
        break;
      case U'[':
        if (pos_ + 1 < in_.size() && in_[pos_ + 1] == ':') return posix_class();
        out_.push_back('\\');
        break;
      case U']': {
        bool after_caret = count_ == 1 && class_start_ + 1 < in_.size() && in_[class_start_ + 1] == '^';
        if (count_ == 0 || after_caret) {
          out_.push_back('\\');
        } else {
          in_class_ = false;
        }
        break;
      }
      default:
        break;
    }
    out_.append(raw(pos_, d.length));
    pos_ += d.length;
    ++count_;
    return {};
  }

  // "[:" up to the first ":]", copied untouched.
  std::string_view posix_class() {
    std::size_t close = in_.find(":]", pos_ + 1);
    if (close == std::string_view::npos) return "unterminated posix class";
    std::size_t end = close + 2;
    count_ += text::count_chars(raw(pos_, end - pos_));
    out_.append(raw(pos_, end - pos_));
    pos_ = end;
    return {};
  }

  std::string_view in_;
  std::size_t pos_ = 0;
  std::string out_;
  bool in_class_ = false;
  std::size_t class_start_ = 0;  // input position of the class's "["
  std::size_t count_ = 0;        // characters read since that "["
};

}  // namespace

Result translate(std::string_view expression) { return Translator(expression).run(); }

}  // namespace guardrails::detector
