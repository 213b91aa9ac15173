// The Linux part of client_socket.hpp, which includes it.
#pragma once

namespace quorvel::client::platform {
namespace {

int streamSocket() { return ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0); }

int sendFlags() { return MSG_NOSIGNAL; }

int receiveFlags() { return MSG_CMSG_CLOEXEC; }

void afterReceivingDescriptor(int) {}

const std::size_t PacketHeaderSize = 0;

int guardAgainstSigpipe(int) { return 0; }

}  // namespace
}  // namespace quorvel::client::platform
