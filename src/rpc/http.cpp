/*
 * Decides whether a connection opens like an HTTP request and, if so, hands its raw descriptor to
 * the run's HTTP callback. stream_starts_with_http_method waits for readability and peeks at the
 * first bytes without consuming them. It classifies them with classify_opening and peeks again
 * every millisecond while they are only a beginning of a method token. hand_to_http_callback takes
 * the descriptor from asio, sets its blocking mode and posts an HttpHandoff to the run's events.
 * The worker that takes the hand-off calls start_http, and a failure is printed as a connection
 * error.
 */
#include "rpc/http.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>

#include <asio/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "rpc/status.h"

namespace quillwire::rpc {

using protocol::IoError;
using protocol::IoResult;

namespace {

constexpr std::array<std::string_view, 9> kHttpMethodPrefixes = {
    "GET ", "POST ", "PUT ", "HEAD ", "DELETE ", "OPTIONS ", "CONNECT ", "PATCH ", "TRACE ",
};

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

// Example: "PO" only begins "POST ", so it is Partial; "POST /x" starts with "POST ", so it is
// Http; bytes matching no token's start are NotHttp.
HttpProbe classify_opening(std::span<const std::uint8_t> bytes) noexcept {
    const std::string_view seen(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    bool partial = false;
    for (std::string_view token : kHttpMethodPrefixes) {
        if (seen.starts_with(token)) return HttpProbe::Http;
        // Every token starts with the empty view, so without this test empty input would count as
        // Partial rather than NotHttp.
        if (!seen.empty() && token.starts_with(seen)) partial = true;
    }
    return partial ? HttpProbe::Partial : HttpProbe::NotHttp;
}

asio::awaitable<IoResult<bool>> stream_starts_with_http_method(asio::ip::tcp::socket& socket) {
    // Eight bytes hold the longest tokens, "OPTIONS " and "CONNECT ", so one peek can see any
    // whole token.
    std::uint8_t buf[8];
    asio::steady_timer pause(socket.get_executor());
    int repeeks = 0;
    for (;;) {
        auto [ec] = co_await socket.async_wait(asio::socket_base::wait_read, use_tuple);
        if (ec) co_return std::unexpected(protocol::io_error_from(ec));
        // MSG_PEEK leaves the bytes for whoever reads the connection next; MSG_DONTWAIT turns a
        // readiness with no data into EAGAIN, which loops back to the wait.
        const ssize_t n = ::recv(socket.native_handle(), buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            co_return std::unexpected(IoError::from_errno(errno));
        }
        // The peer closed before sending anything; such a connection is not treated as HTTP.
        if (n == 0) co_return false;
        switch (classify_opening({buf, static_cast<std::size_t>(n)})) {
            case HttpProbe::Http: co_return true;
            case HttpProbe::NotHttp: co_return false;
            case HttpProbe::Partial: break;
        }
        // A peer that stalls inside a token, or half-closes there, is
        // served as Thrift after about a second.
        if (++repeeks > kMaxRepeeks) co_return false;
        // Unread bytes keep the socket readable, so waiting for readability again would return at
        // once; the timer spaces the peeks instead.
        pause.expires_after(std::chrono::milliseconds(1));
        auto [tec] = co_await pause.async_wait(use_tuple);
        if (tec) co_return std::unexpected(protocol::io_error_from(tec));
    }
}

namespace {

void print_handoff_failure(std::optional<std::string> failed) {
    if (failed) print_problem("connection error: " + IoError::other(std::move(*failed)).to_string());
}

// A connection on its way to the HTTP callback, taken by a worker.
class HttpHandoff final : public Ready {
public:
    HttpHandoff(UniqueFd fd, std::shared_ptr<const RunShared> run) noexcept : fd_(std::move(fd)), run_(std::move(run)) {}
    void on_ready(std::uint32_t) noexcept override {
        try {
            // fd_ is moved out here, so the descriptor now belongs to start_http whatever it does.
            run_->side->start_http(std::move(fd_), *run_->pool, HttpDone(&print_handoff_failure));
        } catch (const std::bad_alloc&) {
            print_problem("connection error: " + IoError::out_of_memory().to_string());
        } catch (const std::exception& e) {
            print_problem(std::string("connection error: ") + e.what());
        }
    }

private:
    UniqueFd fd_;
    std::shared_ptr<const RunShared> run_;
};

}  // namespace

IoResult<void> hand_to_http_callback(asio::ip::tcp::socket socket, bool is_async, std::shared_ptr<const RunShared> run) {
    asio::error_code ec;
    // Once released, asio no longer closes the descriptor; UniqueFd closes it if a later step
    // returns early.
    UniqueFd fd(socket.release(ec));
    if (ec) return std::unexpected(protocol::io_error_from(ec));
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, is_async ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK)) < 0)
        return std::unexpected(IoError::from_errno(errno));
    try {
        // events is copied first because run is moved into the hand-off in the same expression.
        auto events = run->events;
        events->post(std::make_shared<HttpHandoff>(std::move(fd), std::move(run)));
    } catch (const std::bad_alloc&) {
        return std::unexpected(IoError::out_of_memory());
    }
    return {};
}

}  // namespace quillwire::rpc
