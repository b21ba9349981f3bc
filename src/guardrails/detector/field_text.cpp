#include "guardrails/detector/field_text.h"

#include <iterator>
#include <random>
#include <string_view>
#include <vector>

namespace guardrails::detector {

namespace {

// A paragraph of a plain-text manual, its words the vocabulary of every
// kind (a few of them words that secret rules look for).
constexpr std::string_view kManual =
    "The server reads its configuration file at start and again whenever it receives a hangup signal. "
    "Each section names a listener, the address and port it binds, and the upstream hosts it forwards "
    "requests to. When a request arrives, the first rule whose pattern matches the path decides where it "
    "goes; a rule may also rewrite the path, add headers, or refuse the request with a status code. "
    "Passwords and tokens are never written to the log: set the secret key in the environment, or point "
    "the password file option at a file readable only by the service user. The default timeout is thirty "
    "seconds, and a client that sends nothing for that long is disconnected. Use the verbose flag to see "
    "every decision, and the check command to validate a file before reloading it. Note that paths are "
    "matched case-sensitively, and that a trailing slash is significant. See also the examples below, "
    "the section on access control, and the notes on running behind a proxy, where the original address "
    "of the client arrives in a forwarded header. Caf\u00e9 r\u00e9sum\u00e9 na\u00efve "
    "\u0434\u0430\u043d\u043d\u044b\u0435 "
    "\u6587\u4ef6 \u0645\u0644\u0641";

constexpr std::string_view kHtmlTags[] = {"p", "li", "td", "span", "em", "strong", "code", "b", "i", "h2"};
constexpr std::string_view kJsonKeys[] = {"id",    "name",     "email",   "password", "token", "role",
                                          "notes", "created",  "active",  "score",    "tags",  "path",
                                          "url",   "api_key",  "user_id", "status",   "count", "description"};
constexpr std::string_view kCodeLines[] = {
    "    if ({w}_{w} > {n}) {{ return {w}({w}, \"{w}\"); }}",
    "    const {w} = await fetch(`/{w}/${{{w}}}`, {{ method: \"POST\" }});",
    "def {w}_{w}(self, {w}, {w}={n}):",
    "        return self.{w}[{w}] + {n}",
    "    // {s}",
    "# {s}",
    "    for (int i = 0; i < {w}.size(); ++i) {w}[i] = {w}_{w}(i);",
    "    {w}.{w}(\"{w}\", {w}.get(\"{w}\", \"{w}\"))",
    "}}",
    "    let {w}: Vec<{w}> = {w}.iter().map(|x| x.{w}()).collect();",
    "SELECT {w}, {w} FROM {w} WHERE {w} = '{w}' AND {w} > {n};",
};

class Writer {
 public:
  explicit Writer(std::uint32_t seed) : draw_(seed) {
    for (std::size_t at = 0; at < kManual.size();) {
      std::size_t end = kManual.find(' ', at);
      if (end == std::string_view::npos) end = kManual.size();
      std::string_view word = kManual.substr(at, end - at);
      while (!word.empty() && (word.back() == '.' || word.back() == ',' || word.back() == ';' || word.back() == ':')) {
        word.remove_suffix(1);
      }
      if (!word.empty()) words_.push_back(word);
      at = end + 1;
    }
  }

  std::size_t below(std::size_t n) { return draw_() % n; }
  std::string_view word() { return words_[below(words_.size())]; }
  std::string number() { return std::to_string(below(below(4) == 0 ? 100000 : 100)); }

  // A sentence of a few to a couple of dozen words, now and then a comma,
  // a number or a word in quotes.
  std::string sentence() {
    std::string out;
    const std::size_t count = 4 + below(20);
    for (std::size_t i = 0; i < count; ++i) {
      if (i > 0) out += below(9) == 0 ? ", " : " ";
      const std::size_t kind = below(30);
      if (kind == 0) {
        out += number();
      } else if (kind == 1) {
        out += "\"" + std::string(word()) + "\"";
      } else {
        out += word();
      }
    }
    if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
    const std::size_t end = below(16);
    out += end == 0 ? "!" : end < 3 ? "?" : ".";
    return out;
  }

  // `text` with each {w} a word, {n} a number and {s} a sentence; "{{" and
  // "}}" stand for braces.
  std::string fill(std::string_view pattern) {
    std::string out;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
      if (pattern.substr(i, 2) == "{{" || pattern.substr(i, 2) == "}}") {
        out += pattern[i++];
      } else if (pattern.substr(i, 3) == "{w}") {
        out += word();
        i += 2;
      } else if (pattern.substr(i, 3) == "{n}") {
        out += number();
        i += 2;
      } else if (pattern.substr(i, 3) == "{s}") {
        out += sentence();
        i += 2;
      } else {
        out += pattern[i];
      }
    }
    return out;
  }

  // Prose wrapped at about 72 columns, in paragraphs.
  void prose(std::string& out, std::size_t bytes) {
    std::size_t column = 0;
    while (out.size() < bytes) {
      const std::string s = sentence();
      std::size_t at = 0;
      while (at < s.size()) {
        std::size_t end = s.find(' ', at);
        if (end == std::string::npos) end = s.size();
        const std::size_t length = end - at;
        if (column > 0 && column + 1 + length > 72) {
          out += '\n';
          column = 0;
        } else if (column > 0) {
          out += ' ';
          ++column;
        }
        out.append(s, at, length);
        column += length;
        at = end + 1;
      }
      if (below(5) == 0) {
        out += "\n\n";
        column = 0;
      }
    }
  }

  void html(std::string& out, std::size_t bytes) {
    while (out.size() < bytes) {
      const std::string_view tag = kHtmlTags[below(std::size(kHtmlTags))];
      out += "<" + std::string(tag);
      if (below(3) == 0) out += " class=\"" + std::string(word()) + "-" + std::string(word()) + "\"";
      out += ">";
      const std::size_t parts = 1 + below(4);
      for (std::size_t p = 0; p < parts; ++p) {
        if (below(3) == 0) {
          out += "<a href=\"https://example.com/" + std::string(word()) + "/" + std::string(word()) + "?id=" +
                 number() + "\">" + std::string(word()) + "</a> ";
        }
        out += sentence() + " ";
      }
      out += "</" + std::string(tag) + ">\n";
    }
  }

  void markdown(std::string& out, std::size_t bytes) {
    while (out.size() < bytes) {
      switch (below(6)) {
        case 0: out += "## " + sentence() + "\n\n"; break;
        case 1: out += "- **" + std::string(word()) + "**: " + sentence() + "\n"; break;
        case 2: out += "```\n" + fill(kCodeLines[below(std::size(kCodeLines))]) + "\n```\n\n"; break;
        case 3:
          out += "See [" + std::string(word()) + "](https://example.com/" + std::string(word()) + ") and `" +
                 std::string(word()) + "_" + std::string(word()) + "`. " + sentence() + "\n\n";
          break;
        default: out += sentence() + " " + sentence() + "\n\n"; break;
      }
    }
  }

  void json(std::string& out, std::size_t bytes) {
    const bool spaced = below(2) == 0;
    const std::string colon = spaced ? "\": " : "\":";
    const std::string comma = spaced ? ", " : ",";
    while (out.size() < bytes) {
      out += "{";
      const std::size_t members = 3 + below(6);
      for (std::size_t m = 0; m < members; ++m) {
        if (m > 0) out += comma;
        out += "\"" + std::string(kJsonKeys[below(std::size(kJsonKeys))]) + colon;
        switch (below(5)) {
          case 0: out += number(); break;
          case 1: out += below(2) == 0 ? "true" : "false"; break;
          case 2: out += "\"" + std::string(word()) + "@example.com\""; break;
          case 3: out += "[\"" + std::string(word()) + "\"" + comma + "\"" + std::string(word()) + "\"]"; break;
          default: {
            std::string value = sentence();
            for (std::size_t q = value.find('"'); q != std::string::npos; q = value.find('"', q + 2)) {
              value.insert(q, 1, '\\');
            }
            out += "\"" + value + "\"";
            break;
          }
        }
      }
      out += "}\n";
    }
  }

  void code(std::string& out, std::size_t bytes) {
    while (out.size() < bytes) out += fill(kCodeLines[below(std::size(kCodeLines))]) + "\n";
  }

 private:
  std::minstd_rand draw_;
  std::vector<std::string_view> words_;
};

}  // namespace

std::string field_text(FieldKind kind, std::uint32_t seed, std::size_t bytes) {
  Writer writer(seed);
  std::string out;
  out.reserve(bytes + 512);
  switch (kind) {
    case FieldKind::Prose: writer.prose(out, bytes); break;
    case FieldKind::Html: writer.html(out, bytes); break;
    case FieldKind::Markdown: writer.markdown(out, bytes); break;
    case FieldKind::Json: writer.json(out, bytes); break;
    case FieldKind::Code: writer.code(out, bytes); break;
  }
  return out;
}

}  // namespace guardrails::detector
