// The C interface of include/quorvel_tun_client.h. Written in C++ for the project's sake, but
// it needs nothing of the C++ runtime: no operator new (memory comes from calloc), no
// exceptions, no RTTI, no static objects with constructors. Built with -fno-exceptions
// -fno-rtti and hidden visibility, the shipped archive links into a C program with the C
// compiler alone; the test of the installed tree checks that with nm.

#include "quorvel_tun_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "client_socket.hpp"

struct quorvel_tun_connection {
  int socket = -1;
};

namespace {

namespace platform = quorvel::client::platform;

// The helper sends at most one descriptor per response; room for a few more lets us close
// anything unexpected instead of having the kernel truncate the control data.
constexpr std::size_t MaxDescriptorsPerRead = 4;

// Every failure sets errno afresh, so that a caller never reads one left from an earlier call.
quorvel_tun_status invalidArgument() {
  errno = EINVAL;
  return QUORVEL_TUN_ERROR_INVALID_ARGUMENT;
}

quorvel_tun_connection* newConnection(int socket) {
  auto* made = static_cast<quorvel_tun_connection*>(std::calloc(1, sizeof(quorvel_tun_connection)));
  if (made == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  made->socket = socket;
  return made;
}

void closeKeepingErrno(int fd) {
  const int saved = errno;
  // close() is never retried: after EINTR the descriptor is gone on both Linux and macOS.
  ::close(fd);
  errno = saved;
}

// Each sets errno to the system's error, also where the code alone would tell the story.
quorvel_tun_status connectStatus(int error) {
  errno = error;
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      return QUORVEL_TUN_ERROR_NO_SOCKET;
    case ECONNREFUSED:
      return QUORVEL_TUN_ERROR_NOT_LISTENING;
    case EACCES:
    case EPERM:
      return QUORVEL_TUN_ERROR_PERMISSION;
    default:
      return QUORVEL_TUN_ERROR_SYSTEM;
  }
}

// A peer that closed shows up as EPIPE or ECONNRESET depending on the timing and the system.
quorvel_tun_status transferStatus(int error) {
  errno = error;
  if (error == EPIPE || error == ECONNRESET) return QUORVEL_TUN_ERROR_CLOSED;
  if (error == EAGAIN || error == EWOULDBLOCK) return QUORVEL_TUN_ERROR_TIMEOUT;
  return QUORVEL_TUN_ERROR_SYSTEM;
}

// Takes every descriptor in the ancillary data of one receive. The first one that belongs to
// the line is kept in `kept`; any other is closed.
void takeDescriptors(msghdr& message, int& kept) {
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
    const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof fd);
      platform::afterReceivingDescriptor(fd);
      if (kept < 0) {
        kept = fd;
      } else {
        closeKeepingErrno(fd);
      }
    }
  }
}

quorvel_tun_status sendAll(int socket, const char* bytes, std::size_t size) {
  std::size_t sent = 0;
  while (sent < size) {
    const ssize_t n = ::send(socket, bytes + sent, size - sent, platform::sendFlags());
    if (n < 0) {
      if (errno == EINTR) continue;
      return transferStatus(errno);
    }
    sent += std::size_t(n);
  }
  return QUORVEL_TUN_OK;
}

bool isCommand(const char* command) {
  static const char* const known[] = {"ping", "prepare", "activate", "stop"};
  for (const char* known : known) {
    if (std::strcmp(command, known) == 0) return true;
  }
  return false;
}

}  // namespace

extern "C" {

quorvel_tun_status quorvel_tun_connect(const char* socket_path, quorvel_tun_connection** connection) {
  if (connection == nullptr) return invalidArgument();
  *connection = nullptr;
  if (socket_path == nullptr) socket_path = QUORVEL_TUN_DEFAULT_SOCKET_PATH;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::size_t length = std::strlen(socket_path);
  if (length == 0 || length >= sizeof address.sun_path) return invalidArgument();
  std::memcpy(address.sun_path, socket_path, length);

  const int socket = platform::streamSocket();
  if (socket < 0) return QUORVEL_TUN_ERROR_SYSTEM;
  quorvel_tun_connection* made = newConnection(socket);
  if (made == nullptr) {
    closeKeepingErrno(socket);
    return QUORVEL_TUN_ERROR_NO_MEMORY;
  }
  int rc;
  do {
    rc = ::connect(made->socket, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int error = errno;
    quorvel_tun_close(made);
    return connectStatus(error);
  }
  *connection = made;
  return QUORVEL_TUN_OK;
}

quorvel_tun_status quorvel_tun_adopt(int socket, quorvel_tun_connection** connection) {
  if (connection != nullptr) *connection = nullptr;
  if (socket < 0 || connection == nullptr) {
    if (socket >= 0) ::close(socket);
    return invalidArgument();
  }
  if (platform::guardAgainstSigpipe(socket) != 0) {
    closeKeepingErrno(socket);
    return QUORVEL_TUN_ERROR_SYSTEM;
  }
  quorvel_tun_connection* made = newConnection(socket);
  if (made == nullptr) {
    closeKeepingErrno(socket);
    return QUORVEL_TUN_ERROR_NO_MEMORY;
  }
  *connection = made;
  return QUORVEL_TUN_OK;
}

void quorvel_tun_close(quorvel_tun_connection* connection) {
  if (connection == nullptr) return;
  if (connection->socket >= 0) closeKeepingErrno(connection->socket);
  std::free(connection);
}

int quorvel_tun_socket(const quorvel_tun_connection* connection) {
  return connection == nullptr ? -1 : connection->socket;
}

quorvel_tun_status quorvel_tun_set_receive_timeout(quorvel_tun_connection* connection, int seconds) {
  if (connection == nullptr || seconds < 0) return invalidArgument();
  timeval timeout{};
  timeout.tv_sec = seconds;
  if (::setsockopt(connection->socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) {
    return QUORVEL_TUN_ERROR_SYSTEM;
  }
  return QUORVEL_TUN_OK;
}

quorvel_tun_status quorvel_tun_send_line(quorvel_tun_connection* connection, const char* line) {
  if (connection == nullptr || line == nullptr || std::strchr(line, '\n') != nullptr) return invalidArgument();
  // Line and line feed in one write where the line is short, so the helper sees them together.
  char shortLine[512];
  const std::size_t length = std::strlen(line);
  if (length < sizeof shortLine) {
    std::memcpy(shortLine, line, length);
    shortLine[length] = '\n';
    return sendAll(connection->socket, shortLine, length + 1);
  }
  if (quorvel_tun_status status = sendAll(connection->socket, line, length)) return status;
  return sendAll(connection->socket, "\n", 1);
}

quorvel_tun_status quorvel_tun_send_command(quorvel_tun_connection* connection, const char* command) {
  if (command == nullptr || !isCommand(command)) return invalidArgument();
  char line[64];
  std::snprintf(line, sizeof line, "{\"version\":%d,\"command\":\"%s\"}", QUORVEL_TUN_PROTOCOL_VERSION, command);
  return quorvel_tun_send_line(connection, line);
}

quorvel_tun_status quorvel_tun_receive_line(quorvel_tun_connection* connection, char* buffer, std::size_t size, int* descriptor) {
  if (descriptor != nullptr) *descriptor = -1;
  if (connection == nullptr || buffer == nullptr || size == 0) return invalidArgument();
  buffer[0] = '\0';
  const std::size_t limit = size - 1 < QUORVEL_TUN_MAX_RESPONSE_LINE ? size - 1 : QUORVEL_TUN_MAX_RESPONSE_LINE;
  int received = -1;
  std::size_t length = 0;
  auto fail = [&](quorvel_tun_status status) {
    if (received >= 0) closeKeepingErrno(received);
    buffer[length] = '\0';
    return status;
  };
  // The descriptor travels with the first byte of the "prepare" response line. Reading one
  // byte per call ties every descriptor to the exact line it came with: a larger read could
  // take the end of an earlier line and the start of this one together, and then nobody could
  // tell which of the two the descriptor belongs to.
  for (;;) {
    char byte = 0;
    iovec data{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * MaxDescriptorsPerRead)];
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;

    const ssize_t n = ::recvmsg(connection->socket, &message, platform::receiveFlags());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(transferStatus(errno));
    }
    takeDescriptors(message, received);
    if (n == 0) {
      errno = 0;
      return fail(QUORVEL_TUN_ERROR_CLOSED);
    }
    if (byte == '\n') break;
    if (length == limit) {
      errno = EMSGSIZE;
      return fail(QUORVEL_TUN_ERROR_LINE_TOO_LONG);
    }
    buffer[length++] = byte;
  }
  buffer[length] = '\0';
  if (descriptor != nullptr) {
    *descriptor = received;
  } else if (received >= 0) {
    closeKeepingErrno(received);
  }
  return QUORVEL_TUN_OK;
}

quorvel_tun_status quorvel_tun_request(quorvel_tun_connection* connection, const char* command, char* buffer, std::size_t size,
                        int* descriptor) {
  if (descriptor != nullptr) *descriptor = -1;
  if (quorvel_tun_status status = quorvel_tun_send_command(connection, command)) return status;
  return quorvel_tun_receive_line(connection, buffer, size, descriptor);
}

const char* quorvel_tun_version(void) { return QUORVEL_TUN_VERSION_STRING; }

unsigned quorvel_tun_version_number(void) { return QUORVEL_TUN_VERSION_NUMBER; }

std::size_t quorvel_tun_packet_header_size(void) { return platform::PacketHeaderSize; }

quorvel_tun_status quorvel_tun_read_packet(int tunnel, void* buffer, std::size_t size, std::size_t* length, int* family) {
  if (length != nullptr) *length = 0;
  if (family != nullptr) *family = AF_UNSPEC;
  if (tunnel < 0 || buffer == nullptr || size == 0 || length == nullptr) return invalidArgument();
  // The system's header, the packet, and one byte more: a packet that reaches the last one did
  // not fit (a tunnel descriptor gives one packet per read and drops what does not fit).
  std::uint32_t header = 0;
  char beyond = 0;
  iovec parts[3];
  int count = 0;
  if (platform::PacketHeaderSize > 0) parts[count++] = iovec{&header, platform::PacketHeaderSize};
  parts[count++] = iovec{buffer, size};
  parts[count++] = iovec{&beyond, 1};
  ssize_t n;
  do {
    n = ::readv(tunnel, parts, count);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return transferStatus(errno);
  if (n == 0) {
    errno = 0;
    return QUORVEL_TUN_ERROR_CLOSED;
  }
  if (std::size_t(n) < platform::PacketHeaderSize) {
    errno = EIO;
    return QUORVEL_TUN_ERROR_SYSTEM;
  }
  const std::size_t packet = std::size_t(n) - platform::PacketHeaderSize;
  if (packet > size) {
    errno = EMSGSIZE;
    return QUORVEL_TUN_ERROR_LINE_TOO_LONG;
  }
  *length = packet;
  if (family != nullptr) {
    if (platform::PacketHeaderSize > 0) {
      *family = int(ntohl(header));
    } else {
      const unsigned version = packet > 0 ? static_cast<const unsigned char*>(buffer)[0] >> 4 : 0;
      *family = version == 4 ? AF_INET : version == 6 ? AF_INET6 : AF_UNSPEC;
    }
  }
  return QUORVEL_TUN_OK;
}

quorvel_tun_status quorvel_tun_write_packet(int tunnel, const void* packet, std::size_t length) {
  if (tunnel < 0 || packet == nullptr || length == 0) return invalidArgument();
  const unsigned version = static_cast<const unsigned char*>(packet)[0] >> 4;
  if (version != 4 && version != 6) return invalidArgument();
  const std::uint32_t header = htonl(version == 4 ? AF_INET : AF_INET6);
  iovec parts[2];
  int count = 0;
  if (platform::PacketHeaderSize > 0) parts[count++] = iovec{const_cast<std::uint32_t*>(&header), platform::PacketHeaderSize};
  parts[count++] = iovec{const_cast<void*>(packet), length};
  ssize_t n;
  do {
    n = ::writev(tunnel, parts, count);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return transferStatus(errno);
  if (std::size_t(n) != platform::PacketHeaderSize + length) {
    // A tunnel descriptor takes a packet whole or not at all.
    errno = EIO;
    return QUORVEL_TUN_ERROR_SYSTEM;
  }
  return QUORVEL_TUN_OK;
}

const char* quorvel_tun_error_message(quorvel_tun_status status) {
  switch (status) {
    case QUORVEL_TUN_OK:
      return "success";
    case QUORVEL_TUN_ERROR_NO_SOCKET:
      return "no control socket: the tunnel helper is not installed or not running";
    case QUORVEL_TUN_ERROR_NOT_LISTENING:
      return "the tunnel helper is not listening: it is restarting or cannot start";
    case QUORVEL_TUN_ERROR_PERMISSION:
      return "permission denied: only the user the tunnel helper was installed for may connect";
    case QUORVEL_TUN_ERROR_CLOSED:
      return "the tunnel helper closed the connection";
    case QUORVEL_TUN_ERROR_TIMEOUT:
      return "timed out waiting for the tunnel helper";
    case QUORVEL_TUN_ERROR_LINE_TOO_LONG:
      return "response line or packet too long for the buffer";
    case QUORVEL_TUN_ERROR_INVALID_ARGUMENT:
      return "invalid argument";
    case QUORVEL_TUN_ERROR_SYSTEM:
      return "system error (see errno)";
    case QUORVEL_TUN_ERROR_NO_MEMORY:
      return "out of memory";
  }
  return "unknown status";
}

}  // extern "C"
