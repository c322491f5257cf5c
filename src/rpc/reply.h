// Application-error replies: EXCEPTION messages that need no interpreter.
#pragma once

#include <cstdint>
#include <string_view>

#include "protocol/framing.h"
#include "protocol/types.h"

namespace quillwire::rpc {

/// Application exception codes the server sends.
enum class AppErrorCode : std::int32_t {
    UnknownMethod = 1,
    InternalError = 6,
};

/// An EXCEPTION message echoing `name` and `seqid`, whose body holds the
/// message (field 1) and the code (field 2).
protocol::ByteBuffer build_exception_reply(protocol::ProtocolType protocol, std::string_view name,
                                           std::int32_t seqid, AppErrorCode code, std::string_view message);

}  // namespace quillwire::rpc
