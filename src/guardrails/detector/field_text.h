#pragma once
// Text of the kinds model answers hold (a manual's prose, HTML, Markdown,
// JSON, code), drawn from small samples of each: words and their lengths,
// punctuation, markup, keys and values, so that word boundaries, spaces and
// newlines fall as they do in such text. The probe of a rule scans it, since
// a rule's cost on its own characters says nothing of where, in ordinary
// text, its engine's path depends on a word boundary. The draws are seeded,
// so the same seed gives the same text everywhere; no two draws repeat, so
// a rule whose engine builds states as it reads keeps building them.

#include <cstddef>
#include <cstdint>
#include <string>

namespace guardrails::detector {

enum class FieldKind { Prose, Html, Markdown, Json, Code };

inline constexpr FieldKind kFieldKinds[] = {FieldKind::Prose, FieldKind::Html, FieldKind::Markdown, FieldKind::Json,
                                            FieldKind::Code};

// About `bytes` bytes of text of `kind` (whole lines), drawn from `seed`.
std::string field_text(FieldKind kind, std::uint32_t seed, std::size_t bytes);

}  // namespace guardrails::detector
