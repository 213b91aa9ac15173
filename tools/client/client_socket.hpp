// What differs between macOS and Linux in the client's socket handling, behind one interface;
// tun_client.cpp holds everything else. Included by tun_client.cpp alone: the platform's part is
// compiled into that one translation unit with internal linkage, so that the shipped archive
// defines no symbol but the quorvel_tun_* functions on either system, with no prelink step
// (which Apple's and GNU's toolchains spell differently).
#pragma once

#include <sys/socket.h>

#include <cstddef>

namespace quorvel::client::platform {
namespace {

// A new Unix-domain stream socket, close-on-exec and (where the system has a socket option for
// it) never raising SIGPIPE; -1 with errno on failure.
int streamSocket();

// Flags for send(2): a write to a closed peer fails with EPIPE instead of raising SIGPIPE
// (Linux has a per-call flag; macOS uses the socket option that streamSocket sets).
int sendFlags();

// Flags for recvmsg(2), and what to do with each descriptor received: Linux marks them
// close-on-exec as they arrive; macOS has no such flag, so they are marked right after.
int receiveFlags();
void afterReceivingDescriptor(int fd);

// For a socket handed over by the caller: the same SIGPIPE guard streamSocket gives (nothing
// to do where sendFlags covers it). 0, or -1 with errno.
int guardAgainstSigpipe(int fd);

// The bytes in front of every packet on a tunnel descriptor: a utun packet on macOS starts
// with its address family (4 bytes, network byte order); the Linux stand-in has none.
extern const std::size_t PacketHeaderSize;

}  // namespace
}  // namespace quorvel::client::platform

#if defined(__APPLE__)
#include "client_socket_darwin.hpp"
#else
#include "client_socket_linux.hpp"
#endif
