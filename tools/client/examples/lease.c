/* Leases a tunnel from the Quorvel tunnel helper through the C interface, sends one packet into
 * it, holds it for a few pings and gives it back. The shape of a client application's session,
 * without a real packet engine and without a JSON library (a real application decodes the
 * lines with its own).
 *
 *   lease [SOCKET_PATH]
 *
 * Exit status: 0 when the lease was made and given back, 1 otherwise. */
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <sys/socket.h>

#include "quorvel_tun_client.h"

/* "ok":true in a compact response line: every response carries "ok" right after "version". */
static int succeeded(const char *response) { return strstr(response, "\"ok\":true") != NULL; }

/* An ICMP echo request from the tunnel's peer, 198.18.0.1, to its own address, 198.18.0.2: what
 * a packet engine writes when the server sends a ping through the tunnel. */
static const unsigned char EchoRequest[28] = {
    0x45, 0x00, 0x00, 0x1c, 0x00, 0x01, 0x00, 0x00, 0x40, 0x01, 0x00, 0x00, /* IPv4, 28 bytes, ICMP */
    198,  18,   0,    1,    198,  18,   0,    2,                            /* from, to */
    0x08, 0x00, 0xf7, 0xfe, 0x00, 0x01, 0x00, 0x00};                        /* echo request, id 1 */

/* The IPv4 header's checksum, which the kernel checks. */
static void checksum(unsigned char *header) {
  unsigned long sum = 0;
  int i;
  header[10] = header[11] = 0;
  for (i = 0; i < 20; i += 2) sum += (unsigned long)(header[i] << 8 | header[i + 1]);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  header[10] = (unsigned char)(~sum >> 8);
  header[11] = (unsigned char)(~sum & 0xff);
}

/* The packet engine's two calls: the C interface adds and strips the system's packet header
 * (4 bytes on macOS, none on the Linux stand-in), so the engine sees bare IP packets. */
static int exchangePackets(int tunnel) {
  unsigned char packet[1280];
  size_t length = 0;
  int family = 0;
  struct pollfd wait;
  quorvel_tun_status status;

  memcpy(packet, EchoRequest, sizeof EchoRequest);
  checksum(packet);
  status = quorvel_tun_write_packet(tunnel, packet, sizeof EchoRequest);
  if (status != QUORVEL_TUN_OK) {
    /* EIO: the interface is not up (the Linux stand-in's ifconfig records addresses only). */
    fprintf(stderr, "lease: the packet did not go out: %s (%s)\n", quorvel_tun_error_message(status), strerror(errno));
    return 1;
  }
  printf("packet written: IPv4, %u bytes (%u header bytes on this system)\n", (unsigned)sizeof EchoRequest,
         (unsigned)quorvel_tun_packet_header_size());
  /* The descriptor never blocks: wait for readability, as an engine does (here for 1 s). */
  wait.fd = tunnel;
  wait.events = POLLIN;
  wait.revents = 0;
  if (poll(&wait, 1, 1000) > 0) {
    status = quorvel_tun_read_packet(tunnel, packet, sizeof packet, &length, &family);
    if (status == QUORVEL_TUN_OK) {
      printf("packet read: %s, %u bytes\n", family == AF_INET ? "IPv4" : family == AF_INET6 ? "IPv6" : "unknown",
             (unsigned)length);
    }
  }
  return 0;
}

static int fail(const char *step, quorvel_tun_status status) {
  fprintf(stderr, "lease: %s: %s\n", step, quorvel_tun_error_message(status));
  return 1;
}

int main(int argc, char **argv) {
  const char *path = argc > 1 ? argv[1] : QUORVEL_TUN_DEFAULT_SOCKET_PATH;
  quorvel_tun_connection *helper = NULL;
  char response[QUORVEL_TUN_MAX_RESPONSE_LINE + 1];
  int tunnel = -1;
  quorvel_tun_status status;
  int i;
  int packetsFailed;

  status = quorvel_tun_connect(path, &helper);
  if (status != QUORVEL_TUN_OK) return fail("connect", status);
  /* An activation may take the helper up to 90 seconds before it gives up. */
  status = quorvel_tun_set_receive_timeout(helper, 120);
  if (status != QUORVEL_TUN_OK) goto failed;

  status = quorvel_tun_request(helper, "prepare", response, sizeof response, &tunnel);
  if (status != QUORVEL_TUN_OK) goto failed;
  printf("prepare: %s\n", response);
  if (!succeeded(response) || tunnel < 0) {
    /* {"reason":"busy"} means another client holds the tunnel: try again later. Any other
     * failure has ended the session, and the helper closes the connection. */
    fprintf(stderr, "lease: no tunnel\n");
    quorvel_tun_close(helper);
    return 1;
  }
  printf("tunnel descriptor: %d\n", tunnel);

  /* Here the packet engine starts on `tunnel`, and "activate" would steer the traffic into it. */
  /* A packet engine's trouble is its own: the lease goes on. */
  packetsFailed = exchangePackets(tunnel);
  if (packetsFailed) printf("no packet exchanged\n");
  /* The lease lives as long as each request comes within 30 seconds of the previous response:
   * an application pings every 10 to 20 seconds. */
  for (i = 0; i < 3; ++i) {
    status = quorvel_tun_request(helper, "ping", response, sizeof response, NULL);
    if (status != QUORVEL_TUN_OK) goto failed;
    printf("ping: %s\n", response);
  }

  /* Give it back: the packet engine stops and closes its descriptor first. */
  close(tunnel);
  tunnel = -1;
  status = quorvel_tun_request(helper, "stop", response, sizeof response, NULL);
  if (status != QUORVEL_TUN_OK) goto failed;
  printf("stop: %s\n", response);
  /* After "stop" the helper closes the connection. */
  status = quorvel_tun_receive_line(helper, response, sizeof response, NULL);
  quorvel_tun_close(helper);
  if (status != QUORVEL_TUN_ERROR_CLOSED) {
    fprintf(stderr, "lease: the helper did not close the connection after \"stop\"\n");
    return 1;
  }
  printf("the helper closed the connection\n");
  return 0;

failed:
  if (tunnel >= 0) close(tunnel);
  quorvel_tun_close(helper);
  return fail("request", status);
}
