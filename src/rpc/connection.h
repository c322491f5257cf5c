// One connected TCP stream with a 64 KiB buffer on each direction: what a
// client holds between calls and what a server's connection task serves.
#pragma once

#include <asio/ip/tcp.hpp>

#include "protocol/framing.h"

namespace quillwire::rpc {

/// A connected stream split into a buffered reader and a buffered writer.
/// Not movable (the halves point at the socket): hold it by unique_ptr.
/// Dropping it shuts the sending direction down and closes the socket;
/// bytes still buffered on either side are discarded.
class Connection {
public:
    /// Takes a connected socket and sets TCP_NODELAY on it (a failure is
    /// ignored). With Waiting::InCall the socket must be in blocking mode.
    explicit Connection(asio::ip::tcp::socket socket,
                        protocol::Waiting waiting = protocol::Waiting::Reactor);
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    asio::ip::tcp::socket& socket() noexcept { return socket_; }
    protocol::BufferedReader& reader() noexcept { return reader_; }
    protocol::BufferedWriter& writer() noexcept { return writer_; }

    /// What an interrupted wait of either half does (Waiting::InCall only).
    void set_interrupt_check(const protocol::InterruptCheck* check) noexcept {
        reader_.set_interrupt_check(check);
        writer_.set_interrupt_check(check);
    }

    /// For a connection inherited from another process: closes this
    /// process's descriptor and nothing else, with no shutdown (which would
    /// reach the other process's connection) and no word to the reactor
    /// (whose epoll instance the processes share). The object must then be
    /// left alone, never used or destroyed.
    void abandon() noexcept;

private:
    asio::ip::tcp::socket socket_;
    protocol::BufferedReader reader_;
    protocol::BufferedWriter writer_;
};

}  // namespace quillwire::rpc
