#pragma once
// Reading JSON text into a value while moving every long string into a part
// as soon as it is read, so the value never holds it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/json/value.hpp>

#include "capture/relay/secrets.h"
#include "capture/spill/read_back.h"
#include "capture/split/builder.h"

namespace capture::split {

inline constexpr std::string_view kPartNotKept = "capture part could not be kept";

// The one JSON value of `text` (white space around it allowed), storable
// (U+0000 replaced, in the parts too), with every string of at least the
// store's part threshold moved into a part; none
// when the text is not that, or a part could not be kept. Parts made before
// a failure stay in the builder, unreferenced.
std::optional<boost::json::value> read_seeded(std::string_view text, Builder& builder);

// The same over a finished file holding a whole answer, mapped rather than
// copied into memory, the request's `secrets` cut where it spells them
// (`relay::Secrets::scrubbed_json`): copied only where that changes it. What the
// read holds comes from `room`: the mapped text and the rule's reading of
// it (`kReadBackBytesPerByte` for each byte of the file) are taken before
// it starts, the tree of the values kept in the record as it grows. The
// room is given back when the read ends.
enum class ReadBack { read, unreadable, over_room, no_room_now };

// A value read back, with the claim its tree holds on the room for as long
// as it is kept.
struct SeededFile {
  ReadBack outcome = ReadBack::unreadable;
  std::optional<boost::json::value> value;  // when read
  std::unique_ptr<jsonio::Claim> held;
};
SeededFile read_seeded_file(const spill::SpillFile& file, std::uint64_t bytes, spill::ReadBackRoom& room,
                            Builder& builder, const relay::Secrets& secrets);

// What reading a whole answer back holds for each byte of it beside the
// tree it builds, at most: the file mapped into memory, a copy with the
// request's secrets cut where the answer spells them (only when it held
// any), and a long string on its way to its part. Measured at 2.7 bytes a
// byte on a 16 MiB answer of prose whose request held no secret; a copy
// more where one did.
inline constexpr std::uint64_t kReadBackBytesPerByte = 5;

}  // namespace capture::split
