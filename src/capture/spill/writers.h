#pragma once
// The writer threads of the spill store. Both kinds are detached and end by
// themselves once every sender of their queue is gone.

#include <cstddef>
#include <memory>

#include "capture/spill/store.h"

namespace capture::spill {

// Starts spill writer `index` ("tes-spill-<index>"); false when the thread
// could not be started.
bool start_spill_writer(std::size_t index, delivery::Channel<Message>::Receiver receiver,
                        std::shared_ptr<Shared> shared);
// Starts part writer `index` ("tes-part-<index>") on the shared job queue.
bool start_part_writer(std::size_t index, delivery::Channel<SpillStore::PartItem>::Receiver receiver,
                       std::shared_ptr<Shared> shared);

// Runs one background messages job on the calling thread.
void run_part_job(SpillStore::PartJob& job, const std::shared_ptr<Shared>& shared);

}  // namespace capture::spill
