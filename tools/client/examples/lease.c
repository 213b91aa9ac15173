/* Leases a tunnel from the Quorvel tunnel helper through the C interface, holds it for a few
 * pings and gives it back. The shape of a client application's session, without the packet
 * engine and without a JSON library (a real application decodes the lines with its own).
 *
 *   lease [SOCKET_PATH]
 *
 * Exit status: 0 when the lease was made and given back, 1 otherwise. */
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "quorvel_tun_client.h"

/* "ok":true in a compact response line: every response carries "ok" right after "version". */
static int succeeded(const char *response) { return strstr(response, "\"ok\":true") != NULL; }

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

  /* Here the packet engine would start on `tunnel` (see docs/protocol.md for the 4-byte header
   * in front of each packet), and "activate" would steer the traffic into it. The lease lives as
   * long as a request arrives at least every 30 seconds. */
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
