/*
 * Starts a thread with a chosen signal mask by changing the calling thread's mask just before
 * creating it, since a new thread inherits that mask, and putting the old mask back afterwards.
 */
#include "rpc/thread.h"

#include <pthread.h>
#include <signal.h>

#include <new>
#include <system_error>

namespace quillwire::rpc {

std::expected<std::thread, protocol::IoError> start_thread(std::function<void()> body, SignalMask mask) {
    // The new thread inherits this mask: asynchronous signals blocked,
    // faults still reaching the thread that causes them.
    sigset_t blocked, previous;
    sigfillset(&blocked);
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS}) sigdelset(&blocked, sig);
    // An empty set makes SIG_BLOCK add nothing, so the thread starts with the caller's own mask.
    if (mask == SignalMask::Inherited) sigemptyset(&blocked);
    pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    std::expected<std::thread, protocol::IoError> out;
    // A failed creation becomes an IoError instead of an exception.
    try {
        out = std::thread(std::move(body));
    } catch (const std::system_error& e) {
        out = std::unexpected(protocol::IoError::from_errno(e.code().value()));
    } catch (const std::bad_alloc&) {
        out = std::unexpected(protocol::IoError::out_of_memory());
    }
    // Restored whether creation succeeded or failed, so the caller's mask is unchanged either way.
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return out;
}

}  // namespace quillwire::rpc
