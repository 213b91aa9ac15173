/* quorvel_tun_client.h: the Quorvel tunnel helper's control socket, for client applications.
 *
 * Plain C (C99 and later; also compiles as C++), so that Swift, Objective-C and C can call it:
 * see module.modulemap beside this header and docs/protocol.md.
 *
 * What it does: connect to the helper's socket, send request lines, read response lines
 * together with the tunnel descriptor that the response to a successful "prepare" carries, and
 * close. What it leaves to the caller: the JSON of the responses (decode them with the
 * platform's own JSON reader), the lease timing (a request at least every 30 seconds) and the
 * packet engine on the tunnel descriptor.
 *
 * Contract:
 *   - Every function returns QUORVEL_TUN_OK (0) or one of the error codes below (in Swift:
 *     compare with `== QUORVEL_TUN_OK`);
 *     quorvel_tun_error_message() describes a code. After a failed connect, send or receive,
 *     errno holds the system's error behind the code (ENOENT, ECONNREFUSED, EACCES, EPIPE,
 *     ECONNRESET, EAGAIN, ...), or 0 when the helper ended the stream.
 *   - Descriptors made or received here are close-on-exec. A write to a connection the helper
 *     has closed fails with QUORVEL_TUN_ERROR_CLOSED; it never raises SIGPIPE.
 *   - A received tunnel descriptor belongs to the caller, who closes it.
 *   - One connection is for one thread at a time; different connections are independent.
 */
#ifndef QUORVEL_TUN_CLIENT_H
#define QUORVEL_TUN_CLIENT_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Where the helper listens. */
#define QUORVEL_TUN_DEFAULT_SOCKET_PATH "/var/run/com.quorvel.vpn.tunnel/control.sock"
/* The protocol version this library speaks; it is in every request and response. */
#define QUORVEL_TUN_PROTOCOL_VERSION 2
/* Longest response line this library accepts, without its line feed. */
#define QUORVEL_TUN_MAX_RESPONSE_LINE 65536

typedef enum quorvel_tun_status {
  QUORVEL_TUN_OK = 0,
  /* Connecting: nothing at the socket path (the helper is not installed or not running). */
  QUORVEL_TUN_ERROR_NO_SOCKET = 1,
  /* Connecting: the socket is there but nobody listens (the daemon is restarting, or is
   * failing at start-up over and over). */
  QUORVEL_TUN_ERROR_NOT_LISTENING = 2,
  /* Connecting: the socket belongs to another user; only the authorized user may connect. */
  QUORVEL_TUN_ERROR_PERMISSION = 3,
  /* The helper closed the connection (end of stream, or the write or read found it gone).
   * Right after connecting: the helper refused the connection (not the authorized user, or
   * 16 connections already open). After a request: the request was not understood (malformed,
   * or another protocol version), the lease ended, or the helper is stopping. */
  QUORVEL_TUN_ERROR_CLOSED = 4,
  /* No response within the receive time-out; the connection is no longer usable. */
  QUORVEL_TUN_ERROR_TIMEOUT = 5,
  /* The response line is longer than the caller's buffer or QUORVEL_TUN_MAX_RESPONSE_LINE;
   * the connection is no longer usable. */
  QUORVEL_TUN_ERROR_LINE_TOO_LONG = 6,
  /* A null pointer, an empty or too long path, a request with a line feed, ... */
  QUORVEL_TUN_ERROR_INVALID_ARGUMENT = 7,
  /* Any other system failure; errno holds it. */
  QUORVEL_TUN_ERROR_SYSTEM = 8,
  QUORVEL_TUN_ERROR_NO_MEMORY = 9
} quorvel_tun_status;

/* One connection to the helper. Opaque; made by quorvel_tun_connect or quorvel_tun_adopt, ended
 * by quorvel_tun_close. */
typedef struct quorvel_tun_connection quorvel_tun_connection;

/* Connects to the control socket at `socket_path` (NULL: the default path). On success
 * `*connection` is the new connection; on failure it is NULL. */
quorvel_tun_status quorvel_tun_connect(const char *socket_path, quorvel_tun_connection **connection);

/* Takes over an already connected stream socket (for example one end of a socketpair); the
 * connection owns and closes it from now on, also when this fails. */
quorvel_tun_status quorvel_tun_adopt(int socket, quorvel_tun_connection **connection);

/* Closes the connection and frees it. NULL is allowed. After a "stop", close the tunnel
 * descriptor first and then the connection. */
void quorvel_tun_close(quorvel_tun_connection *connection);

/* The connected socket, to wait on with poll(2) or a dispatch source: the helper never speaks
 * unasked, so a socket that becomes readable between requests has been closed by the helper. */
int quorvel_tun_socket(const quorvel_tun_connection *connection);

/* Bounds every later receive to `seconds` (0: wait for ever, the default). */
quorvel_tun_status quorvel_tun_set_receive_timeout(quorvel_tun_connection *connection, int seconds);

/* Writes `line` and a line feed. `line` must not contain a line feed; the helper takes
 * requests of at most 4095 bytes. */
quorvel_tun_status quorvel_tun_send_line(quorvel_tun_connection *connection, const char *line);

/* Writes the request {"version":2,"command":COMMAND}; `command` is "ping", "prepare",
 * "activate" or "stop". */
quorvel_tun_status quorvel_tun_send_command(quorvel_tun_connection *connection, const char *command);

/* Reads the next response line into `buffer` (at most `size` bytes with the terminating NUL;
 * the line feed is dropped). On failure `buffer` holds what arrived of the line, if anything. `*descriptor` is the descriptor that came with the line, or -1; it
 * is the caller's to close. `descriptor` may be NULL, and then such a descriptor is closed. */
quorvel_tun_status quorvel_tun_receive_line(quorvel_tun_connection *connection, char *buffer, size_t size, int *descriptor);

/* quorvel_tun_send_command, then quorvel_tun_receive_line. */
quorvel_tun_status quorvel_tun_request(quorvel_tun_connection *connection, const char *command, char *buffer,
                                       size_t size, int *descriptor);

/* A sentence for a code; never NULL. */
const char *quorvel_tun_error_message(quorvel_tun_status status);

#ifdef __cplusplus
}
#endif

#endif /* QUORVEL_TUN_CLIENT_H */
