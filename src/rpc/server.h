// One server run: its runtime (worker threads and blocking pool), the
// server thread with the accept loop, and the orderly shutdown.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "protocol/framing.h"
#include "rpc/control.h"
#include "rpc/handler_side.h"
#include "rpc/pool.h"

namespace quillwire::rpc {

/// Everything a run is started with.
struct RunOptions {
    std::string host;
    std::uint16_t port = 0;
    std::shared_ptr<const codec::ServiceDef> service;
    std::shared_ptr<const codec::StructRegistry> registry;
    protocol::TransportType transport = protocol::TransportType::Framed;
    protocol::ProtocolType protocol = protocol::ProtocolType::Binary;
    /// The effective worker count (at least 1).
    std::size_t workers = 1;
    std::shared_ptr<HandlerSide> side;
    std::shared_ptr<ServerControl> control;
    ServerControl::Claim claim;
    /// The Ctrl+C count from SigintWatch::install(), made by the caller
    /// before it starts the run: a Ctrl+C after it ends the run. None (the
    /// handler could not be put in place) ends the run as Ctrl+C does.
    std::optional<std::uint64_t> sigints;
    /// Called last on the server thread, once every thread of the run has ended.
    std::function<void()> on_finished;
};

/// Why a run did not start.
struct StartError {
    enum class Stage : std::uint8_t { Runtime, ServerThread };
    Stage stage;
    protocol::IoError error;
};

/// The worker count for a requested one: as given, or for 0 the usable
/// CPUs when there are 3 or more, else 2.
std::size_t effective_workers(std::uint64_t requested) noexcept;

class Run;

/// A run whose worker threads have started, but that has printed nothing
/// and has no server thread yet. Dropped without launch(), it ends as a
/// launched run does after its accept loop: it releases its claim, then
/// stops and joins its workers, and nothing of it is left. Drop it without
/// holding locks that the workers' stop hooks take.
class StartingRun {
public:
    StartingRun(StartingRun&& o) noexcept;
    StartingRun& operator=(StartingRun&&) = delete;
    StartingRun(const StartingRun&) = delete;
    ~StartingRun();

    /// Registers the run for the exit's wait, prints the listening line and
    /// starts the detached server thread, which binds, accepts until a
    /// stop, Ctrl+C or an accept error that cannot pass (the listener gone)
    /// and then shuts the run down. On failure nothing is left running and
    /// the claim is released.
    std::expected<void, StartError> launch() &&;

private:
    friend std::expected<StartingRun, StartError> prepare_run(RunOptions options);
    explicit StartingRun(std::unique_ptr<Run> run) noexcept;
    std::unique_ptr<Run> run_;
};

/// Starts the worker threads of a run; on failure those started are
/// stopped again and the claim is released. Call without holding locks
/// that the workers' start hooks take.
std::expected<StartingRun, StartError> prepare_run(RunOptions options);

/// Waits until every run of this process that is ending (stopped, by
/// stop() or Ctrl+C, or past its accept loop) has ended, for at most
/// `limit`: the replies of its running plain handlers go out before the
/// program exits. Runs still serving are left alone.
void wait_for_ending_runs(std::chrono::milliseconds limit) noexcept;

/// Registers the fork hook that gives a child an empty run list; 0, or the
/// error number. Once per process.
int register_run_list_fork_hook() noexcept;

}  // namespace quillwire::rpc
