#include "control_client.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include <nlohmann/json.hpp>

namespace quorvel::client {

namespace {

// Received descriptors must not leak into programs this process starts. Linux can mark them
// close-on-exec as they arrive; macOS has no such flag, so they are marked right after.
#ifdef MSG_CMSG_CLOEXEC
constexpr int ReceiveFlags = MSG_CMSG_CLOEXEC;
#else
constexpr int ReceiveFlags = 0;
#endif

// A write to a connection the helper has closed must fail with EPIPE, not kill the process.
// Linux has a per-call flag; macOS has the socket option SO_NOSIGPIPE, set in `open`.
#ifdef MSG_NOSIGNAL
constexpr int SendFlags = MSG_NOSIGNAL;
#else
constexpr int SendFlags = 0;
#endif

// The helper sends at most one descriptor per response; room for a few more lets us close
// anything unexpected instead of having the kernel truncate the control data.
constexpr std::size_t MaxDescriptorsPerRead = 4;

void markCloseOnExec(int fd) {
  if (ReceiveFlags == 0) {
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
}

// Takes ownership of every descriptor in the ancillary data of one receive. The first one that
// belongs to the line is kept in `kept`; any other is closed when its owner goes out of scope.
void takeDescriptors(msghdr& message, OwnedFd& kept) {
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
       header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) {
      continue;
    }
    std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof fd);
      OwnedFd owned(fd);
      markCloseOnExec(fd);
      if (!kept.valid()) {
        kept = std::move(owned);
      }
    }
  }
}

// Reads one member of a response object into `field`. Absent and null members leave the field
// empty; a member of the wrong JSON type is an error.
template <typename T>
std::optional<Error> readMember(const nlohmann::json& object, const char* name, T& field) {
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) {
    return std::nullopt;
  }
  auto wrongType = [&] { return Error::plain(std::string("invalid response member \"") + name + "\""); };
  if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) return wrongType();
    field = it->template get<bool>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) return wrongType();
    field = it->template get<std::string>();
  } else {
    static_assert(std::is_same_v<T, std::int64_t>);
    if (!it->is_number_integer()) return wrongType();
    if (it->is_number_unsigned() &&
        it->template get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
      return wrongType();
    }
    field = it->template get<std::int64_t>();
  }
  return std::nullopt;
}

}  // namespace

Error Error::system(std::string_view what, int code) {
  return {std::string(what) + ": " + std::strerror(code), code, false};
}

OwnedFd& OwnedFd::operator=(OwnedFd&& other) noexcept {
  if (this != &other) {
    reset(other.release());
  }
  return *this;
}

void OwnedFd::reset(int fd) {
  // close() is never retried: after EINTR the descriptor is gone on both Linux and macOS.
  if (fd_ >= 0) {
    ::close(fd_);
  }
  fd_ = fd;
}

std::string_view commandName(Command command) {
  switch (command) {
    case Command::ping: return "ping";
    case Command::prepare: return "prepare";
    case Command::activate: return "activate";
    case Command::stop: return "stop";
  }
  return "ping";
}

std::string encodeRequest(Command command) {
  // ordered_json keeps the members in the order written; the helper accepts either order.
  nlohmann::ordered_json request;
  request["version"] = ProtocolVersion;
  request["command"] = commandName(command);
  return request.dump();
}

Result<Response> parseResponse(std::string_view line) {
  auto json = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded()) {
    return Error::plain("response is not valid JSON");
  }
  if (!json.is_object()) {
    return Error::plain("response is not a JSON object");
  }
  if (!json.contains("version") || !json.contains("ok")) {
    return Error::plain("response lacks \"version\" or \"ok\"");
  }
  Response response;
  for (auto err : {readMember(json, "version", response.version),
                   readMember(json, "ok", response.ok),
                   readMember(json, "error", response.error),
                   readMember(json, "reason", response.reason),
                   readMember(json, "interface", response.interface),
                   readMember(json, "mtu", response.mtu),
                   readMember(json, "physical_interface", response.physicalInterface),
                   readMember(json, "physical_index", response.physicalIndex),
                   readMember(json, "gateway", response.gateway),
                   readMember(json, "busy", response.busy),
                   readMember(json, "recovery_error", response.recoveryError)}) {
    if (err) {
      return *err;
    }
  }
  if (response.version != ProtocolVersion) {
    return Error::plain("unsupported protocol version " + std::to_string(response.version));
  }
  return response;
}

Result<Connection> Connection::open(std::string_view path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) {
    return Error::plain("invalid control socket path: " + std::string(path));
  }
  std::memcpy(address.sun_path, path.data(), path.size());

#ifdef SOCK_CLOEXEC
  OwnedFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
#else
  OwnedFd socket(::socket(AF_UNIX, SOCK_STREAM, 0));
  if (socket.valid()) ::fcntl(socket.get(), F_SETFD, FD_CLOEXEC);
#endif
  if (!socket.valid()) {
    return Error::system("socket", errno);
  }
#ifdef SO_NOSIGPIPE
  int on = 1;
  ::setsockopt(socket.get(), SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
  int rc;
  do {
    rc = ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    return Error::system("connect " + std::string(path), errno);
  }
  return Connection(std::move(socket));
}

Connection Connection::adopt(OwnedFd socket) { return Connection(std::move(socket)); }

std::optional<Error> Connection::setReceiveTimeout(int seconds) {
  timeval timeout{};
  timeout.tv_sec = seconds;
  if (::setsockopt(socket_.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) {
    return Error::system("set receive timeout", errno);
  }
  return std::nullopt;
}

std::optional<Error> Connection::sendLine(std::string_view line) {
  std::string bytes(line);
  bytes.push_back('\n');
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(socket_.get(), bytes.data() + sent, bytes.size() - sent, SendFlags);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::system("send", errno);
    }
    sent += std::size_t(n);
  }
  return std::nullopt;
}

Result<ReceivedLine> Connection::receiveLine() {
  // The descriptor travels with the first byte of the "prepare" response line. Reading one
  // byte per call ties every descriptor to the exact line it came with: a larger read could
  // take the end of an earlier line and the start of this one together, and then nobody could
  // tell which of the two the descriptor belongs to.
  ReceivedLine line;
  for (;;) {
    char byte = 0;
    iovec data{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * MaxDescriptorsPerRead)];
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;

    ssize_t n = ::recvmsg(socket_.get(), &message, ReceiveFlags);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        return Error{"receive: timed out waiting for the helper", errno, false};
      }
      return Error::system("receive", errno);
    }
    takeDescriptors(message, line.descriptor);
    if (n == 0) {
      if (line.text.empty()) {
        return Error{"connection closed by the helper", 0, true};
      }
      return Error{"connection closed by the helper in the middle of a response", 0, true};
    }
    if (byte == '\n') {
      return line;
    }
    if (line.text.size() == MaxResponseLine) {
      return Error::plain("response line too long");
    }
    line.text.push_back(byte);
  }
}

Result<Response> Connection::receive() {
  auto line = receiveLine();
  if (!line.ok()) {
    return line.error();
  }
  auto response = parseResponse(line->text);
  if (response.ok()) {
    response->descriptor = std::move(line->descriptor);
  }
  return response;
}

Result<Response> Connection::request(Command command) {
  if (auto err = send(command)) {
    return *err;
  }
  return receive();
}

}  // namespace quorvel::client
