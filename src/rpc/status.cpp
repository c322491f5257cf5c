/*
 * Writes status lines to descriptor 1 and problem lines to descriptor 2 with raw write calls,
 * building each line and its line end in one buffer before writing it.
 */
#include "rpc/status.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace quillwire::rpc {

namespace {

void write_line(int fd, std::string_view text) noexcept {
    std::string line;
    try {
        line.reserve(text.size() + 1);
        line.append(text);
        line.push_back('\n');
    } catch (...) {
        return;
    }
    // One write per line keeps lines from different threads whole.
    const char* p = line.data();
    std::size_t left = line.size();
    // Loops over partial writes; an interrupted write is retried, and any other error drops the
    // rest of the line.
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

}  // namespace

void print_status(std::string_view text) noexcept { write_line(1, text); }
void print_problem(std::string_view text) noexcept { write_line(2, text); }

}  // namespace quillwire::rpc
