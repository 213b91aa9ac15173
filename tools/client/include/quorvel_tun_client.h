/* quorvel_tun_client.h: the Quorvel tunnel helper's control socket, for client applications.
 *
 * Plain C (C99 and later; also compiles as C++), so that Swift, Objective-C and C can call it:
 * see module.modulemap beside this header and docs/protocol.md.
 *
 * What it does: connect to the helper's socket, send request lines, read response lines
 * together with the tunnel descriptor that the response to a successful "prepare" carries, and
 * close. What it leaves to the caller: the JSON of the responses (decode them with the
 * platform's own JSON reader), the lease timing (see docs/protocol.md: ping every 10 to 20 seconds) and
 * the packet engine on the tunnel descriptor, for which quorvel_tun_read_packet and
 * quorvel_tun_write_packet add and strip the system's packet header.
 *
 * Contract:
 *   - Every function returns QUORVEL_TUN_OK (0) or one of the error codes below (in Swift:
 *     compare with `== QUORVEL_TUN_OK`);
 *     quorvel_tun_error_message() describes a code. After every failure errno is set afresh,
 *     never left from an earlier call: the system's error behind the code (ENOENT,
 *     ECONNREFUSED, EACCES, EPIPE, ECONNRESET, EAGAIN, ...), 0 when the helper ended the
 *     stream, EINVAL for an invalid argument, EMSGSIZE for a line too long, ENOMEM.
 *   - Descriptors made or received here are close-on-exec. A write to a connection the helper
 *     has closed fails with QUORVEL_TUN_ERROR_CLOSED; it never raises SIGPIPE.
 *   - A received tunnel descriptor belongs to the caller, who closes it.
 *   - One connection is for one thread at a time; different connections are independent.
 *   - Versions: QUORVEL_TUN_VERSION_* is the header's, quorvel_tun_version() the linked
 *     library's; docs/protocol.md states what a minor and a major release may change.
 */
#ifndef QUORVEL_TUN_CLIENT_H
#define QUORVEL_TUN_CLIENT_H

#include <stddef.h>

/* The library's version: a minor release adds and never breaks; a major release may break
 * source or binary compatibility (docs/protocol.md, "Versions and compatibility"). */
#define QUORVEL_TUN_VERSION_MAJOR 1
#define QUORVEL_TUN_VERSION_MINOR 0
#define QUORVEL_TUN_VERSION_PATCH 0
#define QUORVEL_TUN_VERSION_STRING "1.0.0"
/* 0xMMmmpp, for comparisons in the preprocessor: #if QUORVEL_TUN_VERSION_NUMBER >= 0x010000 */
#define QUORVEL_TUN_VERSION_NUMBER                                                                 \
  ((QUORVEL_TUN_VERSION_MAJOR << 16) | (QUORVEL_TUN_VERSION_MINOR << 8) | QUORVEL_TUN_VERSION_PATCH)

/* Only the functions below are visible outside the library. */
#if defined(__GNUC__) || defined(__clang__)
#define QUORVEL_TUN_EXPORT __attribute__((visibility("default")))
#else
#define QUORVEL_TUN_EXPORT
#endif

/* Nullability for Swift and clang's checks: pointers are non-null unless marked
 * QUORVEL_TUN_NULLABLE. Compilers without the feature see nothing. */
#if defined(__has_feature)
#if __has_feature(nullability)
#define QUORVEL_TUN_HAS_NULLABILITY 1
#endif
#endif
/* Multi-level pointers carry both levels: the pragma covers only single ones. Clang's -pedantic
 * calls the annotations an extension; the header silences that for its own declarations. */
#ifdef QUORVEL_TUN_HAS_NULLABILITY
#define QUORVEL_TUN_NULLABLE _Nullable
#define QUORVEL_TUN_NONNULL _Nonnull
#define QUORVEL_TUN_ASSUME_NONNULL_BEGIN                                                           \
  _Pragma("clang diagnostic push") _Pragma("clang diagnostic ignored \"-Wnullability-extension\"")   \
      _Pragma("clang assume_nonnull begin")
#define QUORVEL_TUN_ASSUME_NONNULL_END _Pragma("clang assume_nonnull end") _Pragma("clang diagnostic pop")
#else
#define QUORVEL_TUN_NULLABLE
#define QUORVEL_TUN_NONNULL
#define QUORVEL_TUN_ASSUME_NONNULL_BEGIN
#define QUORVEL_TUN_ASSUME_NONNULL_END
#endif

/* A closed enum: Swift imports it as an enum whose switch needs no default. Codes are only
 * added in a major release. */
#if defined(__has_attribute)
#if __has_attribute(enum_extensibility)
#define QUORVEL_TUN_CLOSED_ENUM __attribute__((enum_extensibility(closed)))
#endif
#endif
#ifndef QUORVEL_TUN_CLOSED_ENUM
#define QUORVEL_TUN_CLOSED_ENUM
#endif
/* The names Swift gives the status codes: .ok, .noSocket, ... */
#if defined(__has_attribute)
#if __has_attribute(swift_name)
#define QUORVEL_TUN_SWIFT_NAME(name) __attribute__((swift_name(#name)))
#endif
#endif
#ifndef QUORVEL_TUN_SWIFT_NAME
#define QUORVEL_TUN_SWIFT_NAME(name)
#endif

#ifdef __cplusplus
extern "C" {
#endif

QUORVEL_TUN_ASSUME_NONNULL_BEGIN

/* Where the helper listens. */
#define QUORVEL_TUN_DEFAULT_SOCKET_PATH "/var/run/com.quorvel.vpn.tunnel/control.sock"
/* The protocol version this library speaks; it is in every request and response. */
#define QUORVEL_TUN_PROTOCOL_VERSION 2
/* Longest response line this library accepts, without its line feed. */
#define QUORVEL_TUN_MAX_RESPONSE_LINE 65536

typedef enum QUORVEL_TUN_CLOSED_ENUM quorvel_tun_status {
  QUORVEL_TUN_OK QUORVEL_TUN_SWIFT_NAME(ok) = 0,
  /* Connecting: nothing at the socket path (the helper is not installed or not running). */
  QUORVEL_TUN_ERROR_NO_SOCKET QUORVEL_TUN_SWIFT_NAME(noSocket) = 1,
  /* Connecting: the socket is there but nobody listens (the daemon is restarting, or is
   * failing at start-up over and over). */
  QUORVEL_TUN_ERROR_NOT_LISTENING QUORVEL_TUN_SWIFT_NAME(notListening) = 2,
  /* Connecting: the socket belongs to another user; only the authorized user may connect. */
  QUORVEL_TUN_ERROR_PERMISSION QUORVEL_TUN_SWIFT_NAME(permission) = 3,
  /* The helper closed the connection (end of stream, or the write or read found it gone).
   * Right after connecting: the helper refused the connection (not the authorized user, or
   * 16 connections already open). After a request: the request was not understood (malformed,
   * or another protocol version), the lease ended, or the helper is stopping. */
  QUORVEL_TUN_ERROR_CLOSED QUORVEL_TUN_SWIFT_NAME(closed) = 4,
  /* No response within the receive time-out; the connection is no longer usable. */
  QUORVEL_TUN_ERROR_TIMEOUT QUORVEL_TUN_SWIFT_NAME(timeout) = 5,
  /* The response line is longer than the caller's buffer or QUORVEL_TUN_MAX_RESPONSE_LINE;
   * the connection is no longer usable. For a packet: longer than the caller's buffer (the
   * packet is lost). */
  QUORVEL_TUN_ERROR_LINE_TOO_LONG QUORVEL_TUN_SWIFT_NAME(lineTooLong) = 6,
  /* A null pointer, an empty or too long path, a request with a line feed, ... */
  QUORVEL_TUN_ERROR_INVALID_ARGUMENT QUORVEL_TUN_SWIFT_NAME(invalidArgument) = 7,
  /* Any other system failure; errno holds it. */
  QUORVEL_TUN_ERROR_SYSTEM QUORVEL_TUN_SWIFT_NAME(system) = 8,
  QUORVEL_TUN_ERROR_NO_MEMORY QUORVEL_TUN_SWIFT_NAME(noMemory) = 9
} quorvel_tun_status;

/* One connection to the helper. Opaque; made by quorvel_tun_connect or quorvel_tun_adopt, ended
 * by quorvel_tun_close. */
typedef struct quorvel_tun_connection quorvel_tun_connection;

/* The linked library's version, "MAJOR.MINOR.PATCH" (compare with QUORVEL_TUN_VERSION_STRING to
 * find a header and a library that do not belong together); never NULL. */
QUORVEL_TUN_EXPORT const char *quorvel_tun_version(void);
/* The same as a number, 0xMMmmpp. */
QUORVEL_TUN_EXPORT unsigned quorvel_tun_version_number(void);

/* Connects to the control socket at `socket_path` (NULL: the default path). On success
 * `*connection` is the new connection; on failure it is NULL. */
QUORVEL_TUN_EXPORT quorvel_tun_status quorvel_tun_connect(const char *QUORVEL_TUN_NULLABLE socket_path,
                                                          quorvel_tun_connection *QUORVEL_TUN_NULLABLE *QUORVEL_TUN_NONNULL connection);

/* Takes over an already connected stream socket (for example one end of a socketpair); the
 * connection owns and closes it from now on, also when this fails. */
QUORVEL_TUN_EXPORT quorvel_tun_status quorvel_tun_adopt(int socket, quorvel_tun_connection *QUORVEL_TUN_NULLABLE *QUORVEL_TUN_NONNULL connection);

/* Closes the connection and frees it. NULL is allowed. After a "stop", close the tunnel
 * descriptor first and then the connection. */
QUORVEL_TUN_EXPORT void quorvel_tun_close(quorvel_tun_connection *QUORVEL_TUN_NULLABLE connection);

/* The connected socket, to wait on with poll(2) or a dispatch source: the helper never speaks
 * unasked, so a socket that becomes readable between requests has been closed by the helper. */
QUORVEL_TUN_EXPORT int quorvel_tun_socket(const quorvel_tun_connection *connection);

/* Bounds every later receive to `seconds` (0: wait for ever, the default). */
QUORVEL_TUN_EXPORT quorvel_tun_status quorvel_tun_set_receive_timeout(quorvel_tun_connection *connection, int seconds);

/* Writes `line` and a line feed. `line` must not contain a line feed; the helper takes
 * requests of at most 4095 bytes. */
QUORVEL_TUN_EXPORT quorvel_tun_status quorvel_tun_send_line(quorvel_tun_connection *connection, const char *line);

/* Writes the request {"version":2,"command":COMMAND}; `command` is "ping", "prepare",
 * "activate" or "stop". */
QUORVEL_TUN_EXPORT quorvel_tun_status quorvel_tun_send_command(quorvel_tun_connection *connection, const char *command);

/* Reads the next response line into `buffer` (at most `size` bytes with the terminating NUL;
 * the line feed is dropped). On failure `buffer` holds what arrived of the line, if anything.
 * `*descriptor` is the descriptor that came with the line, or -1; it is the caller's to close.
 * `descriptor` may be NULL, and then such a descriptor is closed. */
QUORVEL_TUN_EXPORT quorvel_tun_status quorvel_tun_receive_line(quorvel_tun_connection *connection, char *buffer, size_t size,
                                                               int *QUORVEL_TUN_NULLABLE descriptor);

/* quorvel_tun_send_command, then quorvel_tun_receive_line. */
QUORVEL_TUN_EXPORT quorvel_tun_status quorvel_tun_request(quorvel_tun_connection *connection, const char *command,
                                                          char *buffer, size_t size, int *QUORVEL_TUN_NULLABLE descriptor);

/* A sentence for a code; never NULL. */
QUORVEL_TUN_EXPORT const char *quorvel_tun_error_message(quorvel_tun_status status);

/* Packets on the tunnel descriptor. On macOS every packet on a utun descriptor starts with a
 * 4-byte address family in network byte order (AF_INET or AF_INET6); the Linux stand-in's
 * descriptor carries the bare IP packet. These two add and strip that header where the system
 * has one, so that a packet engine sees bare IP packets everywhere.
 *
 * Reads one packet into `buffer` (the IP packet alone); `*length` is its size. `*family`
 * (NULL: not wanted) is AF_INET or AF_INET6, from the header or from the packet's IP version.
 * A descriptor in non-blocking mode (as the helper hands it over) with nothing to read fails
 * with QUORVEL_TUN_ERROR_TIMEOUT and errno EAGAIN; wait with poll(2) or a dispatch source. A
 * packet longer than `size` is lost and fails with QUORVEL_TUN_ERROR_LINE_TOO_LONG. */
QUORVEL_TUN_EXPORT quorvel_tun_status quorvel_tun_read_packet(int tunnel, void *buffer, size_t size, size_t *length,
                                                              int *QUORVEL_TUN_NULLABLE family);

/* Writes one IP packet (`length` bytes, IPv4 or IPv6, told by its version field; anything else
 * is QUORVEL_TUN_ERROR_INVALID_ARGUMENT). A full descriptor fails with
 * QUORVEL_TUN_ERROR_TIMEOUT and errno EAGAIN: the packet is not sent. */
QUORVEL_TUN_EXPORT quorvel_tun_status quorvel_tun_write_packet(int tunnel, const void *packet, size_t length);

/* The bytes in front of every packet on this system's tunnel descriptor: 4 on macOS, 0 here. */
QUORVEL_TUN_EXPORT size_t quorvel_tun_packet_header_size(void);

QUORVEL_TUN_ASSUME_NONNULL_END

#ifdef __cplusplus
}
#endif

#endif /* QUORVEL_TUN_CLIENT_H */
