// What belongs to one process: a forked child inherits the memory of its
// parent's clients, but none of the parent's threads, and shares the
// parent's sockets and epoll instances. A client's link is therefore kept
// per process: the child never takes a lock that a thread of the parent
// may have held at the fork, never runs the parent's reactor, and never
// shuts a socket down that the parent still uses.
#pragma once

#include <sys/types.h>

#include <atomic>

namespace quillwire::rpc {

/// The calling process's id (kept up to date in forked children without a
/// system call per use, once register_pid_fork_hook() has run).
pid_t this_process() noexcept;

/// Registers the fork hook that keeps this_process() up to date; 0, or
/// the error number. Once per process.
int register_pid_fork_hook() noexcept;

/// Makes Asio's error categories, function-local statics otherwise made on
/// first use, which a fork from another thread could catch half made.
void make_error_categories() noexcept;

/// One T for the process that made it. In another process (a forked child)
/// the inherited T is abandoned, never used or destroyed: `T::abandon()`
/// closes the descriptors this process holds of it, with no shutdown that
/// would reach the owner's connection, and its memory is left alone; the
/// child makes a T of its own when it needs one.
template <class T>
class PerProcess {
public:
    PerProcess() : node_(new Node) {}
    PerProcess(const PerProcess&) = delete;
    PerProcess& operator=(const PerProcess&) = delete;
    ~PerProcess() {
        Node* n = node_.load(std::memory_order_acquire);
        if (n->pid == this_process()) delete n;
        else n->value.abandon();
    }

    /// This process's T, made now (abandoning an inherited one) when there
    /// is none yet.
    T& get() {
        const pid_t me = this_process();
        Node* n = node_.load(std::memory_order_acquire);
        while (n->pid != me) {
            auto* fresh = new Node;
            // Only threads of this process race here: the parent's are gone.
            if (node_.compare_exchange_strong(n, fresh, std::memory_order_acq_rel)) {
                n->value.abandon();
                return fresh->value;
            }
            delete fresh;  // another thread of this process made one first: `n` is it
        }
        return n->value;
    }

    /// This process's T, or nothing when it has none (it is a forked child
    /// that has not made one yet).
    T* find() noexcept {
        Node* n = node_.load(std::memory_order_acquire);
        return n->pid == this_process() ? &n->value : nullptr;
    }

private:
    struct Node {
        const pid_t pid = this_process();
        T value;
    };
    std::atomic<Node*> node_;
};

}  // namespace quillwire::rpc
