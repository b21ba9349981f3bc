#pragma once
// Work that would hold a loop thread runs on the run time's blocking pools:
// jobs that keep a processor busy (encoding, parsing, returning memory to
// the system) on one, jobs whose length a client decides (measuring an
// upload) on another, guardrail scans on a third, blocking waits (name
// lookups) on a fourth.

#include <cstddef>
#include <functional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution_context.hpp>

namespace runtime {

// Runs `work` on a thread of the job pool of the awaiting coroutine's run
// time (one thread per allowed processor), and resumes the caller on its own
// executor once `work` has returned and been destroyed. The loop serves
// other tasks meanwhile. The caller cannot be cancelled out of the wait, so
// what `work` refers to stays alive. An exception thrown by `work` is
// swallowed.
boost::asio::awaitable<void> run_blocking(std::function<void()> work);

// Work over `bytes` of outside input held whole (a request body, a frame,
// a reply): inline when it is small enough that a loop is held a few
// milliseconds at most and a hop to the pool would cost more than the work,
// else on the job pool as `run_blocking` runs it. Either way an exception
// thrown by `work` is swallowed, so that a caller reads the same outcome
// wherever the work ran.
inline constexpr std::size_t kInlineWorkBytes = std::size_t{1} << 20;
boost::asio::awaitable<void> run_over(std::size_t bytes, std::function<void()> work);

// The same for a job whose time a client's bytes decide, up to a bound of
// seconds (measuring an upload): it runs on a pool of its own, at a lower
// priority, so that however many such jobs are queued the short jobs of
// other requests are not. Each runs with a share of that pool, one per
// allowed processor; a job waits for a share first (a cancelled caller
// unwinds there, before `work` has started).
boost::asio::awaitable<void> run_long_job(std::function<void()> work);

// A guardrail scan, bounded by its own allowance of processor time and
// judged by its check's timeout on the clock: it runs at the loops'
// priority, so that other processes' load does not decide whether it is
// judged, on a pool of its own, one scan per allowed processor at once; a
// scan waits for a share first. A scan may find, while it runs, that it
// costs far more than expected (crafted text past its estimate): it then
// calls `leave` (any number of times, on its own thread), which passes its
// share to the next queued scan while it runs on with one of the threads
// the pool keeps for such scans, a few per processor. Once as many have
// left as there are such threads, a scan that calls `leave` keeps its share
// until it calls again with one of them free (a scan past its estimate
// calls at each look at its work).
//
// A scan of a subject of at most `kShortScanBytes` (`subject_bytes`, what
// it reads at most) waits for a share of the short scans' own, as many as
// the others: short answers, the most common, so never queue behind long
// ones, which a flood of crafted answers can keep every share busy with.
// Nor behind short crafted ones: a short scan that calls `leave` with no
// kept thread free hands its share on all the same and waits, without a
// processor, for one (in a room of a bounded number of threads, past which
// it keeps its share as a long one does).
boost::asio::awaitable<void> run_scan(std::size_t subject_bytes,
                                      std::function<void(const std::function<void()>& leave)> work);
inline constexpr std::size_t kShortScanBytes = 16 * 1024;

// The same for a call that mostly waits (a name lookup, a Python call that
// needs the interpreter lock, a wait for another thread): it runs on the
// pool for waits, so that it holds no thread a job needs.
boost::asio::awaitable<void> wait_blocking(std::function<void()> wait);

// The pool for blocking waits of the run time that owns `context`, for
// components that post such waits themselves (the upstream client's name
// lookups): its threads are not the ones jobs run on.
boost::asio::any_io_executor blocking_executor(boost::asio::execution_context& context);

}  // namespace runtime
