/*
 * Turns the start of a reasoning checkpoint and delivery's later verdict into one of three
 * outcomes, while a guard treats the entry as unexposed until a way out disarms it.
 */
#include "capture/route/checkpoint.h"

#include "capture/reasoning/checkpoint.h"
#include "capture/route/verdict.h"

namespace capture::route {

namespace asio = boost::asio;

asio::awaitable<CheckpointWait> await_checkpoint(std::shared_ptr<collector::Collector> collector,
                                                 std::string request_id, collector::Clock::time_point deadline) {
  if (!collector) co_return CheckpointWait::passed;
  // Released armed on every way out but success, a dropped task included.
  reasoning::UnexposedCheckpoint unexposed(collector, request_id);
  reasoning::CheckpointStart start = reasoning::start_checkpoint(*collector, request_id);
  switch (start.outcome) {
    case reasoning::CheckpointStart::Outcome::not_captured:
      unexposed.disarm();
      co_return CheckpointWait::passed;
    case reasoning::CheckpointStart::Outcome::failed:
      co_return CheckpointWait::failed;
    case reasoning::CheckpointStart::Outcome::waiting:
      break;
  }
  std::shared_ptr<collector::Verdict> verdict = std::move(start.verdict);
  std::optional<std::optional<bool>> answer = co_await await_verdict(verdict, deadline);
  // An empty outer optional means the deadline came before a verdict. A set outer one that holds
  // false or nothing is a verdict without acceptance, so the next line counts it as failed.
  if (!answer) co_return CheckpointWait::deadline_exceeded;
  if (*answer != std::optional<bool>(true)) co_return CheckpointWait::failed;
  unexposed.disarm();
  co_return CheckpointWait::passed;
}

}  // namespace capture::route
