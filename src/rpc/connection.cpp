/*
 * Wraps a taken socket in buffered halves; dropping it half-closes sending, then closes, while
 * abandon closes only this process's raw descriptor.
 */
#include "rpc/connection.h"

#include <unistd.h>

namespace quillwire::rpc {

Connection::Connection(asio::ip::tcp::socket socket, protocol::Waiting waiting)
    : socket_(std::move(socket)), reader_(socket_, waiting), writer_(socket_, waiting) {
    asio::error_code ignored;
    socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
}

void Connection::abandon() noexcept {
    if (socket_.is_open()) ::close(socket_.native_handle());
}

Connection::~Connection() {
    asio::error_code ignored;
    // The send side is shut first so the peer reads end of stream; errors are ignored.
    socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    socket_.close(ignored);
}

}  // namespace quillwire::rpc
