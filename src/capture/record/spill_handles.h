#pragma once
// Handles of spill storage that records carry. Spill files and pending part
// files are built by capture storage; a record only holds and releases them,
// so the types stay incomplete here (their owners create them, and with them
// the deleters that shared handles use).

namespace capture::spill {

class SpillFile;
class PendingPart;

}  // namespace capture::spill
