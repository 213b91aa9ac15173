#include "diagnosis.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace quorvel::client {

namespace {

constexpr std::string_view JobTarget = "system/com.quorvel.vpn.tunnel-helper";

std::string uidText(uid_t uid) { return std::to_string(static_cast<unsigned long>(uid)); }

std::string checkTheJob() {
  return "check the daemon with \"sudo launchctl print " + std::string(JobTarget) + "\"";
}

bool refusedBeforeReading(const Error& error) {
  // The helper closes a refused connection without reading it: the kernel then reports the
  // unread request as a reset (or our write finds the connection gone). A request that the
  // helper read and did not understand ends in a plain end of stream instead.
  return error.code == ECONNRESET || error.code == EPIPE;
}

}  // namespace

Vantage Vantage::of(std::string socketPath) {
  Vantage vantage;
  vantage.socketPath = std::move(socketPath);
  vantage.self = ::getuid();
  struct stat status {};
  if (::stat(vantage.socketPath.c_str(), &status) == 0) {
    vantage.socketOwner = status.st_uid;
    vantage.socketType = status.st_mode & S_IFMT;
  }
  return vantage;
}

namespace {

// What is at a path that is no socket, as a person would name it.
std::string_view kindOf(mode_t type) {
  switch (type) {
    case S_IFREG:
      return "a regular file";
    case S_IFDIR:
      return "a directory";
    case S_IFIFO:
      return "a named pipe";
    case S_IFCHR:
    case S_IFBLK:
      return "a device";
    default:
      return "no socket";
  }
}

}  // namespace

Diagnosis diagnose(const Error& error, Stage stage, const Vantage& vantage, bool rawLines) {
  const std::string& path = vantage.socketPath;
  // Connecting to something that is no socket fails with "refused" or "permission denied"
  // depending on who asks: neither says what is wrong.
  const bool connecting = error.status == QUORVEL_TUN_ERROR_NO_SOCKET ||
                          error.status == QUORVEL_TUN_ERROR_NOT_LISTENING || error.status == QUORVEL_TUN_ERROR_PERMISSION;
  if (stage == Stage::Connecting && connecting && vantage.socketType && *vantage.socketType != S_IFSOCK) {
    const bool directory = *vantage.socketType == S_IFDIR;
    return {ExitStatus::NoHelper,
            std::string(path) + " is " + std::string(kindOf(*vantage.socketType)) + ", not the helper's control socket: " +
                (directory ? "--socket names the socket itself, such as " + path +
                                 (path.empty() || path.back() != '/' ? "/" : "") + "control.sock"
                           : std::string("give --socket the socket's path")) +
                " (the helper listens at " + std::string(DefaultSocketPath) + ")"};
  }
  const bool otherUser = vantage.socketOwner && *vantage.socketOwner != vantage.self;
  const std::string servedUser =
      vantage.socketOwner ? "UID " + uidText(*vantage.socketOwner) : std::string("the user it was installed for");

  switch (error.status) {
    case QUORVEL_TUN_ERROR_NO_SOCKET:
      return {ExitStatus::NoHelper,
              "no tunnel helper at " + path + ": it is not installed, or it is not running; " + checkTheJob() +
                  ", and install it with \"sudo quorvel-tun-helper install --uid " +
                  (vantage.self == 0 ? std::string("UID") : uidText(vantage.self)) + "\""};
    case QUORVEL_TUN_ERROR_NOT_LISTENING:
      return {ExitStatus::NotListening,
              "the tunnel helper is not listening at " + path +
                  " (connection refused): it is restarting, or it fails at start-up and launchd starts it "
                  "again every few seconds; " + checkTheJob() +
                  " and read its message in the system log; quorvel-tun-helper(8) explains how to recover"};
    case QUORVEL_TUN_ERROR_PERMISSION:
      return {ExitStatus::NotPermitted,
              "permission denied at " + path + ": the tunnel helper serves only " + servedUser +
                  ", and this client runs as UID " + uidText(vantage.self) +
                  "; run it as that user, or reinstall the helper for this one"};
    case QUORVEL_TUN_ERROR_TIMEOUT:
      return {ExitStatus::Communication,
              "no answer from the tunnel helper in time: it is stuck or overloaded; " + checkTheJob()};
    case QUORVEL_TUN_ERROR_CLOSED:
      break;
    default:
      return {ExitStatus::Communication, "talking to the tunnel helper failed: " + error.text};
  }

  // The helper closed the connection.
  if (stage == Stage::LaterRequest) {
    return {ExitStatus::ClosedWithoutAnswer,
            "the tunnel helper closed the connection: the lease ended (the physical network changed, no "
            "request came for 30 seconds, or the helper is stopping)"};
  }
  if (otherUser) {
    return {ExitStatus::NotPermitted,
            "the tunnel helper closed the connection at once: it serves only " + servedUser +
                ", and this client runs as UID " + uidText(vantage.self) + " (root is refused too); run it as UID " +
                uidText(*vantage.socketOwner)};
  }
  if (refusedBeforeReading(error)) {
    return {ExitStatus::ConnectionLimit,
            "the tunnel helper refused the connection: it already serves 16 connections, its limit; end other "
            "clients of this user, or wait for them to finish, and try again"};
  }
  if (rawLines) {
    return {ExitStatus::ClosedWithoutAnswer,
            "the tunnel helper closed the connection without answering: a line that is not a valid request "
            "(one JSON object with exactly \"version\" 2 and a known \"command\") gets no answer, and a helper "
            "of another protocol version answers none (\"quorvel-tun-helper version\" prints the one it speaks)"};
  }
  return {ExitStatus::ClosedWithoutAnswer,
          "the tunnel helper closed the connection without answering: it does not speak protocol version " +
              std::to_string(ProtocolVersion) +
              " (\"quorvel-tun-helper version\" prints the one it speaks), or it is stopping, or it already "
              "serves 16 connections"};
}

Diagnosis busyTunnel() {
  return {ExitStatus::Busy,
          "another client holds the tunnel (reason \"busy\"): wait until it gives the tunnel back, or end it, "
          "and try again; \"quorvel-tun-client status\" shows busy: false once the tunnel is free"};
}

}  // namespace quorvel::client
