/*
 * Serves accepted Thrift connections on the run's workers and ends them with the run. A
 * ServerConnection feeds bytes into its MessageAssembler, first any left over from an earlier read
 * and then fresh ones from recv. Each whole message is decoded and then answered at once (unknown
 * method or no handler), handed to a coroutine call, or queued on PlainCalls, whose runner takes
 * queued calls in batches and hands each reply back through finish_plain. Replies go out through
 * sendmsg, the framed length and the body together; whenever the socket would block, the
 * connection arms itself in the event set and returns. ConnectionTable keeps every live connection
 * so shut_all_down can stop them, sparing busy ones, and finish_all lets half-written replies
 * drain before each connection ends.
 */
#include "rpc/request_loop.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "protocol/select.h"
#include "protocol/wire.h"
#include "rpc/reply.h"
#include "rpc/status.h"

namespace quillwire::rpc {

using protocol::ByteBuffer;
using protocol::IoError;
using protocol::IoResult;

void UniqueFd::reset() noexcept {
    // std::exchange stores -1 before close runs, so a second reset closes nothing.
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

// ---------------------------------------------------------------- ConnectionTable

bool ConnectionTable::add(const std::shared_ptr<ServerConnection>& c) {
    std::lock_guard lock(mutex_);
    // The flag is read under the same mutex that shut_all_down sets it under, so a connection that
    // comes after the sweep is refused rather than missed by it.
    if (shutting_down_) return false;
    live_.emplace(c.get(), c);
    return true;
}

void ConnectionTable::remove(ServerConnection* c) noexcept {
    // Declared before the lock_guard, so it is destroyed after it: when this was the last
    // reference, the connection's destructor runs with the table's mutex already released.
    std::shared_ptr<ServerConnection> dropped;  // released after the lock
    std::lock_guard lock(mutex_);
    if (auto it = live_.find(c); it != live_.end()) {
        dropped = std::move(it->second);
        live_.erase(it);
    }
}

void ConnectionTable::shut_all_down() noexcept {
    std::lock_guard lock(mutex_);
    // shutdown, not close: the descriptor still belongs to its connection, whose next recv then
    // sees end of input and ends it through the normal path.
    shutting_down_.store(true);
    // Registered sockets are open: each leaves the table before it closes.
    // Either this sees a busy flag clear, or its owner sees the shutdown.
    for (auto& [c, owned] : live_)
        if (!c->busy()) ::shutdown(c->fd(), SHUT_RDWR);
}

ConnectionTable::Live ConnectionTable::take_remaining() noexcept {
    Live out;
    std::lock_guard lock(mutex_);
    // The table is left empty, so a remove() that comes after this finds nothing to drop.
    out.swap(live_);  // allocates nothing
    return out;
}

// ---------------------------------------------------------------- decoding

bool is_quiet(const IoError& e) noexcept {
    if (e.kind == protocol::IoErrorKind::UnexpectedEof) return true;
    return e.kind == protocol::IoErrorKind::Os && (e.os_code == ECONNRESET || e.os_code == EPIPE);
}

IoResult<DecodedRequest> decode_request(std::span<const std::uint8_t> message, const RunShared& run) {
    return protocol::with_reader(
        static_cast<std::uint8_t>(run.protocol), message, [&](auto& reader) -> IoResult<DecodedRequest> {
            auto header = reader.read_message_begin();
            if (!header) return std::unexpected(std::move(header.error()).to_io_error());
            DecodedRequest d;
            d.request.name = std::move(header->name);
            d.request.seqid = header->seqid;
            d.oneway = header->message_type == protocol::MessageType::ONEWAY;
            // An unknown name is answered, not failed: the arguments stay unread, kind stays None
            // and the exception goes in d.reply, so handle() sends it and the connection goes on
            // serving.
            const codec::MethodDef* method = run.service->find(d.request.name);
            if (!method) {
                d.reply = build_exception_reply(run.protocol, d.request.name, d.request.seqid,
                                                AppErrorCode::UnknownMethod, "Unknown method: " + d.request.name);
                return d;
            }
            codec::Depth depth;
            auto args = codec::deserialize_rust_struct(reader, std::span<const codec::ast::ThriftField>(method->method.arguments),
                                                       method->argument_index_by_id, *run.registry, depth);
            // A malformed argument struct, unlike an unknown name, fails the whole decode, and
            // handle() ends the connection.
            if (!args) return std::unexpected(std::move(args.error()));
            d.request.method = method;
            d.request.args = std::move(*args);
            d.kind = run.side->handler_kind(d.request.name);
            // The method is known but the side has no handler for it: its arguments were read, and
            // the reply is the same UnknownMethod exception with its own text.
            if (d.kind == HandlerKind::None)
                d.reply = build_exception_reply(run.protocol, d.request.name, d.request.seqid,
                                                AppErrorCode::UnknownMethod,
                                                "No handler registered for: " + d.request.name);
            return d;
        });
}

// ---------------------------------------------------------------- ServerConnection

namespace {

/// Each worker reads into one buffer of its own; what a read brings past
/// the end of a message is kept by the connection.
std::uint8_t* read_buffer() {
    thread_local std::unique_ptr<std::uint8_t[]> buf;
    // A nothrow allocation: when it fails, buf stays null, the next call tries again, and
    // serve_input ends the connection as out of memory.
    if (!buf) buf.reset(new (std::nothrow) std::uint8_t[protocol::kStreamBufferSize]);
    return buf.get();
}

}  // namespace

ServerConnection::ServerConnection(int fd, std::shared_ptr<const RunShared> run) noexcept
    : fd_(fd), run_(std::move(run)), in_(run_->transport, run_->protocol, protocol::Side::Server) {
    const int flags = ::fcntl(fd_, F_GETFL);
    // The flags are read first so that O_NONBLOCK is added to them; when F_GETFL fails they are
    // left unchanged.
    if (flags >= 0) ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // a failure is ignored
}

ServerConnection::~ServerConnection() {
    // end() closes the socket and sets fd_ to -1, so only a connection that never ended closes it
    // here.
    if (fd_ >= 0) ::close(fd_);
}

void ServerConnection::start() noexcept {
    // A refusal ends the connection before it is registered with the event set.
    if (auto refused = in_.refusal()) return end(std::unexpected(std::move(*refused)));
    // From here on a worker may own the connection.
    if (auto added = run_->events->add(fd_, this, false); !added) end(std::unexpected(std::move(added.error())));
}

void ServerConnection::on_ready(std::uint32_t) noexcept {
    auto self = shared_from_this();  // the table's reference goes when the connection ends
    // A half-written reply is finished before any new input is read, which keeps replies in
    // request order; Wait arms for writing again, Next falls through to reading.
    if (writing_) {
        switch (write_out()) {
            case Step::Next: break;
            case Step::Wait: return arm();
            case Step::Parked:
            case Step::Ended: return;
        }
    }
    serve_input();
}

void ServerConnection::arm() noexcept {
    // writing_ selects what the socket is armed for: writable while a reply is half out, readable
    // otherwise. A failure to arm ends the connection.
    if (auto armed = run_->events->arm(fd_, this, writing_); !armed) end(std::unexpected(std::move(armed.error())));
}

void ServerConnection::serve_input() noexcept {
    for (;;) {
        // Bytes already read first: a client may send requests back to back.
        while (pending_at_ < pending_.size() && !in_.done()) {
            // feed may stop at the end of one message and take fewer bytes than it was offered;
            // pending_at_ then marks where the next message begins.
            auto used = in_.feed({pending_.data() + pending_at_, pending_.size() - pending_at_});
            if (!used) return end(std::unexpected(std::move(used.error())));
            pending_at_ += *used;
        }
        if (pending_at_ == pending_.size()) {
            // All buffered bytes are used: the buffer is replaced by an empty one and the offset
            // reset, so the next append starts at its front.
            pending_ = ByteBuffer{};
            pending_at_ = 0;
        }
        if (in_.done()) {
            ByteBuffer message;
            try {
                // take() may throw bad_alloc while handing the message over; that ends the
                // connection as out of memory.
                message = in_.take();
            } catch (const std::bad_alloc&) {
                return end(std::unexpected(IoError::out_of_memory()));
            }
            switch (handle(std::move(message))) {
                case Step::Next:
                    // After a handled message the loop goes round when bytes are still buffered or
                    // the peer has closed (so its end gets noticed); otherwise it waits for the
                    // socket.
                    if (pending_at_ < pending_.size() || eof_) continue;
                    return arm();
                case Step::Wait: return arm();
                // Parked: the call is queued or running as a coroutine, and finish_plain or
                // complete takes the next step.
                case Step::Parked:
                case Step::Ended: return;
            }
        }
        if (eof_) {
            // Reached only with no whole message in hand: at_eof says whether input may stop here;
            // its error ends the connection with that error, otherwise it ends cleanly.
            auto last = in_.at_eof();
            if (!last) return end(std::unexpected(std::move(last.error())));
            return end({});
        }
        // Large framed bodies are read in place; anything else through the worker's buffer.
        auto room = in_.body_room(protocol::kStreamBufferSize);
        std::uint8_t* dst = room.data();
        std::size_t cap = room.size();
        // An empty room means the assembler has no body to fill in place; recv then goes into the
        // worker's buffer, and the bytes are fed.
        if (room.empty()) {
            dst = read_buffer();
            cap = protocol::kStreamBufferSize;
            if (!dst) return end(std::unexpected(IoError::out_of_memory()));
        }
        const ssize_t n = ::recv(fd_, dst, cap, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            // EINTR retries at once; EAGAIN means the socket is drained, so it is armed for the
            // next report.
            if (errno == EAGAIN || errno == EWOULDBLOCK) return arm();
            return end(std::unexpected(IoError::from_errno(errno)));
        }
        if (n == 0) {
            // continue goes back to the top, where bytes still buffered are served first and then
            // eof_ leads to at_eof.
            eof_ = true;
            continue;
        }
        // When got equals cap, more may already be waiting, so the loop reads again without a new
        // report; a shorter read with the message still open waits for the socket.
        const auto got = static_cast<std::size_t>(n);
        if (!room.empty()) {
            // Bytes read straight into the assembler's body are only committed, never copied.
            in_.commit(got);
        } else {
            auto used = in_.feed({dst, got});
            if (!used) return end(std::unexpected(std::move(used.error())));
            if (*used < got) {
                try {
                    // Bytes past the end of the message fed are kept; e.g. 100 read and 60 used
                    // leaves 40 in pending_ for the next request.
                    pending_.append(dst + *used, got - *used);
                } catch (const std::bad_alloc&) {
                    return end(std::unexpected(IoError::out_of_memory()));
                }
            }
        }
        // A short read with the message still open: the rest has not come yet.
        if (!in_.done() && got < cap) return arm();
    }
}

ServerConnection::Step ServerConnection::handle(ByteBuffer message) {
    if (message.empty()) {  // a framed length that is not positive
        end({});
        return Step::Ended;
    }
    // decode_request fails only for a broken header or broken arguments; such a failure ends the
    // connection.
    auto decoded = decode_request(message.span(), *run_);
    if (!decoded) {
        end(std::unexpected(std::move(decoded.error())));
        return Step::Ended;
    }
    switch (decoded->kind) {
        // Replies decided during decoding (unknown method, no handler) are sent on this worker,
        // without the queue.
        case HandlerKind::None: return reply(std::move(decoded->reply), decoded->oneway);
        case HandlerKind::Coroutine: return dispatch_coroutine(std::move(*decoded));
        case HandlerKind::Plain: break;
    }
    // From here the queue owns the connection, until a batch has run the call.
    busy_.store(true);
    // busy_ is set just before submit, so from here a shut_all_down spares this socket until
    // after_reply has sent the reply. The job's shared_ptr keeps the connection alive while it
    // waits in the queue.
    run_->plain->submit(std::make_unique<PlainJob>(PlainJob{shared_from_this(), std::move(*decoded), {}, false}));
    return Step::Parked;
}

void ServerConnection::finish_plain(std::unique_ptr<PlainJob> job) noexcept {
    if (!job->ran) {  // the run is ending: the call never started
        // No reply goes through after_reply on this path, so busy_ is cleared here.
        busy_.store(false);
        return end({});
    }
    const DecodedRequest& d = job->decoded;
    Step step;
    try {
        // A handler error becomes an InternalError exception reply that carries the error's text.
        if (!job->result)
            step = reply(build_exception_reply(run_->protocol, d.request.name, d.request.seqid, AppErrorCode::InternalError,
                                               job->result.error()),
                         d.oneway);
        else
            step = reply(std::move(*job->result), d.oneway);
    } catch (const std::bad_alloc&) {
        return end(std::unexpected(IoError::out_of_memory()));
    }
    job.reset();  // this connection's reference goes before its next step
    continue_after(step);
}

void ServerConnection::continue_after(Step step) noexcept {
    switch (step) {
        case Step::Next:
            // Only what was read already is served here: the rest waits for
            // the leader, so a batch's connections do not keep its runner.
            if (pending_at_ < pending_.size() || eof_) return serve_input();
            // Nothing buffered: wait for the socket's next report.
            return arm();
        case Step::Wait: return arm();
        case Step::Parked:
        case Step::Ended: return;
    }
}

// ---------------------------------------------------------------- PlainCalls

namespace {

// Per worker: inside a wake-up's items (calls queue until its end), and
// the runs of the queue this thread is in (the calls its replies lead to
// queue until the run loops).
thread_local bool in_batch = false;
// A counter, not a flag: a reply sent inside run() can lead through serve_input and handle back to
// submit on this thread, which then only queues the call.
thread_local int in_run = 0;
// The call the side is running for this thread.
thread_local std::unique_ptr<PlainJob> current;
// Calls taken in the current hold of the events; next() stops at kMaxBatch.
thread_local std::size_t taken = 0;
// The Blocking guard of this thread's run, for done() to report progress on.
thread_local EventSet::Blocking* section = nullptr;

}  // namespace

std::int64_t PlainCalls::now_ns() noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void PlainCalls::submit(std::unique_ptr<PlainJob> job) {
    {
        std::lock_guard lock(mutex_);
        if (queue_.empty()) last_take_ns_ = now_ns();  // the queue starts to wait now
        queue_.push_back(std::move(job));
        queued_.store(true);
        // No new runner when one is already running, when this worker is inside a wake-up
        // (end_batch runs the queue), or when this thread is already in run(), whose loop picks
        // the call up.
        if (runners_ > 0 || in_batch || in_run) return;
        ++runners_;
    }
    run();
}

void PlainCalls::begin_batch() noexcept { in_batch = true; }

void PlainCalls::end_batch() noexcept {
    in_batch = false;
    {
        std::lock_guard lock(mutex_);
        // Nothing to run, or a runner is active and took a call within kRescueAfter; a stalled
        // runner gets a second runner beside it.
        if (queue_.empty() || (runners_ > 0 && !stalled())) return;
        ++runners_;
    }
    run();
}

bool PlainCalls::stalled() const noexcept {
    // With kRescueAfter at 1 ms, a last take at t ns counts as stalled from t + 1,000,000 ns on.
    return now_ns() - last_take_ns_ >= std::chrono::nanoseconds(kRescueAfter).count();
}

void PlainCalls::run() noexcept {
    ++in_run;
    for (;;) {
        // Reset for each pass, so one hold of the events serves at most kMaxBatch calls before the
        // queue is checked again.
        taken = 0;
        {
            EventSet::Blocking blocking(events_);
            section = &blocking;
            try {
                // next() and done(), which this object overrides, hand calls to the side and take
                // its results; an exception from the side ends only this pass.
                side_.call_plain(*this);
            } catch (...) {
                // The call in hand, if any, ends its connection below.
            }
            section = nullptr;
        }
        if (current) {
            // A call that next() handed out but done() never received is marked not run, so
            // finish_plain ends its connection instead of replying.
            current->ran = false;
            auto conn = current->conn;
            conn->finish_plain(std::move(current));
        }
        std::lock_guard lock(mutex_);
        // The runner leaves only after finding the queue empty under the mutex, and submit reads
        // runners_ under it too, so no queued call is left without a runner.
        if (queue_.empty()) {
            --runners_;
            break;
        }
    }
    --in_run;
}

const Request* PlainCalls::next() {
    for (;;) {
        if (taken >= kMaxBatch) return nullptr;
        {
            std::lock_guard lock(mutex_);
            if (queue_.empty()) return nullptr;
            current = std::move(queue_.front());
            queue_.pop_front();
            queued_.store(!queue_.empty());
            last_take_ns_ = now_ns();
        }
        ++taken;
        // A call that has not started when the run begins to end is not run.
        if (!table_.shutting_down()) break;
        auto conn = current->conn;
        conn->finish_plain(std::move(current));
    }
    current->ran = true;
    return &current->decoded.request;
}

void PlainCalls::done(CallResult result) {
    section->progress();
    // Moving the job out leaves current null, so run() does not treat this call as unfinished.
    std::unique_ptr<PlainJob> job = std::move(current);
    job->result = std::move(result);
    auto conn = job->conn;
    conn->finish_plain(std::move(job));
}

void PlainCalls::drop_queued() noexcept {
    drop_all(mutex_, queue_);
    // Cleared so that idle_wait_ms stops asking for timed wake-ups.
    queued_.store(false);
}

// -1 while nothing is queued; otherwise kRescueAfter in milliseconds (1), so on_idle can come back
// to rescue a stalled queue.
int PlainCalls::idle_wait_ms() noexcept { return queued_.load() ? static_cast<int>(kRescueAfter.count()) : -1; }

void PlainCalls::on_idle() noexcept {
    {
        std::lock_guard lock(mutex_);
        if (queue_.empty() || !stalled()) return;
        ++runners_;
    }
    run();
}

ServerConnection::Step ServerConnection::reply(ByteBuffer message, bool oneway) {
    // A oneway request sends nothing, yet after_reply still runs, clearing busy_ and checking for
    // a shutdown.
    if (oneway) return after_reply();
    // head_at_ == 4 means no length goes out; framed sets it to 0 so four big-endian bytes come
    // first, e.g. a 100-byte message gets 00 00 00 64.
    head_at_ = 4;
    if (run_->transport == protocol::TransportType::Framed) {
        auto len = protocol::check_wire_length(message.size(), protocol::WireItem::Message);
        if (!len) {
            end(std::unexpected(std::move(len.error()).to_io_error()));
            return Step::Ended;
        }
        protocol::store_be32(head_, static_cast<std::uint32_t>(*len));
        head_at_ = 0;
    }
    out_ = std::move(message);
    out_at_ = 0;
    return write_out();
}

IoResult<bool> ServerConnection::send_some() noexcept {
    for (;;) {
        iovec iov[2];
        int count = 0;
        // Only the parts left to send are gathered, so a retry after a partial write resumes where
        // the last one stopped.
        if (head_at_ < 4) iov[count++] = {head_ + head_at_, 4 - head_at_};
        if (out_at_ < out_.size()) iov[count++] = {out_.data() + out_at_, out_.size() - out_at_};
        if (count == 0) return true;
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = static_cast<std::size_t>(count);
        // MSG_NOSIGNAL makes a closed peer an EPIPE error instead of SIGPIPE, and is_quiet keeps
        // EPIPE silent.
        const ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
            return std::unexpected(IoError::from_errno(errno));
        }
        auto left = static_cast<std::size_t>(n);
        // The sent count covers the length bytes first; e.g. head_at_ 0 and 6 bytes sent give
        // head_at_ 4 and out_at_ += 2.
        const std::size_t from_head = std::min(left, 4 - head_at_);
        head_at_ += from_head;
        out_at_ += left - from_head;
    }
}

ServerConnection::Step ServerConnection::write_out() {
    auto sent = send_some();
    if (!sent) {
        end(std::unexpected(std::move(sent.error())));
        return Step::Ended;
    }
    if (!*sent) {
        // writing_ makes on_ready finish this reply first, and makes arm() wait for the socket to
        // become writable.
        writing_ = true;
        return Step::Wait;
    }
    return after_reply();
}

ServerConnection::Step ServerConnection::after_reply() {
    writing_ = false;
    out_ = ByteBuffer{};
    out_at_ = 0;
    // A plain handler's reply is out: a shutdown that spared the connection for it ends it now.
    if (busy_.exchange(false) && run_->table->shutting_down()) {
        end({});
        return Step::Ended;
    }
    return Step::Next;
}

ServerConnection::Step ServerConnection::dispatch_coroutine(DecodedRequest decoded) {
    // Kept apart from the request, which is moved into the call, for the InternalError reply.
    name_ = decoded.request.name;
    seqid_ = decoded.request.seqid;
    oneway_ = decoded.oneway;
    // Set before the call starts, so a completion on any thread, even within start_coroutine,
    // finds Dispatching and leaves the reply to this worker.
    co_.store(Co::Dispatching);
    try {
        run_->side->start_coroutine(std::move(decoded.request), *run_->pool,
                                    CallDone([self = shared_from_this()](CallResult r) { self->complete(std::move(r)); }));
    } catch (const std::bad_alloc&) {
        if (co_.load() == Co::Dispatching) {  // the completion never got out
            early_.emplace(std::unexpected(IoError::out_of_memory().to_string()));
            co_.store(Co::Finished);
        }
    }
    Co expected = Co::Dispatching;
    // Succeeds only when no outcome came yet; then complete() replies later. A failure means
    // complete() set Finished and left its result in early_.
    if (co_.compare_exchange_strong(expected, Co::Parked)) return Step::Parked;
    // Finished before it could be parked, on this thread or another.
    co_.store(Co::Idle);
    CallResult result = std::move(*early_);
    early_.reset();
    if (!result)
        return reply(build_exception_reply(run_->protocol, name_, seqid_, AppErrorCode::InternalError, result.error()),
                     oneway_);
    return reply(std::move(*result), oneway_);
}

void ServerConnection::complete(CallResult result) noexcept {
    // Stored before the exchange so the dispatching worker finds it as soon as it sees Finished.
    early_.emplace(std::move(result));
    Co expected = Co::Dispatching;
    if (co_.compare_exchange_strong(expected, Co::Finished)) return;  // the dispatching worker answers it
    std::lock_guard lock(mutex_);
    // The mutex orders this with finish_all; an ended connection, or a call not parked, gets no
    // reply here.
    if (ended_ || expected != Co::Parked) return;
    co_.store(Co::Idle);
    CallResult r = std::move(*early_);
    early_.reset();
    Step step;
    try {
        if (!r)
            step = reply(build_exception_reply(run_->protocol, name_, seqid_, AppErrorCode::InternalError, r.error()),
                         oneway_);
        else
            step = reply(std::move(*r), oneway_);
    } catch (const std::bad_alloc&) {
        end(std::unexpected(IoError::out_of_memory()));
        return;
    }
    resume_elsewhere(step);
}

void ServerConnection::resume_elsewhere(Step step) noexcept {
    switch (step) {
        case Step::Next:
            // Input already read is served by a worker, never on this thread.
            if (pending_at_ < pending_.size() || eof_) {
                try {
                    // post hands the connection to a worker, which serves the buffered input
                    // there.
                    run_->events->post(shared_from_this());
                } catch (const std::bad_alloc&) {
                    end(std::unexpected(IoError::out_of_memory()));
                }
                return;
            }
            return arm();
        case Step::Wait: return arm();
        case Step::Parked:
        case Step::Ended: return;
    }
}

void ServerConnection::end(IoResult<void> result) noexcept {
    // end() can be reached from several paths; only the first one acts.
    if (ended_) return;
    ended_ = true;
    if (!result && !is_quiet(result.error())) print_problem("connection error: " + result.error().to_string());
    auto self = weak_from_this().lock();  // kept through the table's release
    // Removed from the event set first, so no worker is woken for this descriptor again.
    run_->events->remove(fd_);
    ::shutdown(fd_, SHUT_WR);
    // Leaves the table before close, so shut_all_down, which runs under the table's mutex, never
    // shuts down a descriptor number that is closed and perhaps reused.
    run_->table->remove(this);
    ::close(std::exchange(fd_, -1));
    // The buffers are released now, though the object may live on through the shared_ptrs that
    // jobs and callbacks hold.
    pending_ = ByteBuffer{};
    out_ = ByteBuffer{};
}

void ServerConnection::finish_all(ConnectionTable::Live conns) noexcept {
    using Clock = std::chrono::steady_clock;
    struct Writing {
        ServerConnection* c;
        Clock::time_point deadline;
    };
    std::vector<Writing> writing;
    std::vector<std::unique_lock<std::mutex>> held;
    try {
        // When reserving fails, capacity stays short, and the capacity check below ends each
        // writing connection at once.
        held.reserve(conns.size());
        writing.reserve(conns.size());
    } catch (const std::bad_alloc&) {
        // Without room to wait for them, every connection ends now.
    }
    for (auto& [raw, c] : conns) {
        // A writing connection's lock is kept in held until the clean-up returns, so complete()
        // waits for it and then finds ended_ set.
        std::unique_lock lock(c->mutex_);
        if (c->ended_) continue;
        if (c->writing_ && held.capacity() > held.size()) {
            writing.push_back({c.get(), Clock::now() + kShutdownStall});
            held.push_back(std::move(lock));
            continue;
        }
        c->end({});
    }
    while (!writing.empty()) {
        std::vector<pollfd> fds;
        try {
            // Without room for the poll set, the loop stops and every waiting connection ends
            // below.
            fds.reserve(writing.size());
        } catch (const std::bad_alloc&) {
            break;
        }
        auto first = writing.front().deadline;
        for (const Writing& w : writing) {
            fds.push_back({w.c->fd_, POLLOUT, 0});
            first = std::min(first, w.deadline);
        }
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(first - Clock::now()).count();
        // The wait runs to the earliest deadline, plus 1 ms because duration_cast truncates: 2.4
        // ms left waits 3 ms, a deadline already past waits 1 ms.
        const int n = ::poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(wait, 0) + 1));
        // On EINTR the loop still goes through, so deadlines that passed in the meantime are
        // enforced.
        if (n < 0 && errno != EINTR) break;
        const auto now = Clock::now();
        std::size_t kept = 0;
        for (std::size_t i = 0; i < writing.size(); ++i) {
            Writing w = writing[i];
            bool over = now >= w.deadline;
            if (fds[i].revents) {
                // Progress is measured by how many bytes of length and body have gone; any gain
                // resets the deadline to now + kShutdownStall.
                const std::size_t before = w.c->out_at_ + w.c->head_at_;
                auto sent = w.c->send_some();
                if (!sent) {
                    w.c->end(std::unexpected(std::move(sent.error())));
                    continue;
                }
                if (*sent) {
                    // The reply is all out: the connection ends cleanly.
                    w.c->end({});
                    continue;
                }
                if (w.c->out_at_ + w.c->head_at_ != before) {
                    w.deadline = now + kShutdownStall;
                    over = false;
                }
            }
            if (over) {
                w.c->end({});
                continue;
            }
            // Survivors are compacted in place, keeping their order.
            writing[kept++] = w;
        }
        writing.resize(kept);
    }
    // Connections still waiting when poll fails or the set cannot be built are ended here.
    for (const Writing& w : writing) w.c->end({});
}

}  // namespace quillwire::rpc
