/* The Swift sample of docs/protocol.md ("Calling it from Swift"), line by line in Objective-C,
 * as Swift's importer sees the module: Debian has no Swift, so tests/check-module.sh compiles
 * this with clang -fmodules against the module map, with nullability warnings as errors. Keep
 * the two in step. */
@import QuorvelTunClient;

#include <stdio.h>

int swiftSample(void);

int swiftSample(void) {
  /* var helper: OpaquePointer? */
  quorvel_tun_connection *_Nullable helper = NULL;
  /* let connected = quorvel_tun_connect(nil, &helper) */
  quorvel_tun_status connected = quorvel_tun_connect(NULL, &helper);
  /* guard connected == .ok, let helper else { ... } */
  if (connected != QUORVEL_TUN_OK || helper == NULL) {
    printf("%s\n", quorvel_tun_error_message(connected));
    return 1;
  }
  quorvel_tun_connection *_Nonnull unwrapped = (quorvel_tun_connection *_Nonnull)helper;
  /* var line = [CChar](repeating: 0, count: Int(QUORVEL_TUN_MAX_RESPONSE_LINE) + 1) */
  static char line[QUORVEL_TUN_MAX_RESPONSE_LINE + 1];
  /* var tunnel: Int32 = -1 */
  int tunnel = -1;
  /* let status = quorvel_tun_request(helper, "prepare", &line, line.count, &tunnel) */
  quorvel_tun_status status = quorvel_tun_request(unwrapped, "prepare", line, sizeof line, &tunnel);
  /* switch status { ... }: every case, no default (-Wswitch-enum makes a missing one an error) */
  switch (status) {
    case QUORVEL_TUN_OK:
      /* JSONDecoder ...; the packet engine */
      {
        char packet[1280];
        size_t length = 0;
        int family = 0;
        (void)quorvel_tun_read_packet(tunnel, packet, sizeof packet, &length, &family);
        (void)quorvel_tun_write_packet(tunnel, packet, length);
      }
      break;
    case QUORVEL_TUN_ERROR_CLOSED:
    case QUORVEL_TUN_ERROR_TIMEOUT:
      printf("the lease is over: %s\n", quorvel_tun_error_message(status));
      break;
    case QUORVEL_TUN_ERROR_NO_SOCKET:
    case QUORVEL_TUN_ERROR_NOT_LISTENING:
    case QUORVEL_TUN_ERROR_PERMISSION:
    case QUORVEL_TUN_ERROR_LINE_TOO_LONG:
    case QUORVEL_TUN_ERROR_INVALID_ARGUMENT:
    case QUORVEL_TUN_ERROR_SYSTEM:
    case QUORVEL_TUN_ERROR_NO_MEMORY:
      printf("%s\n", quorvel_tun_error_message(status));
      break;
  }
  /* defer { quorvel_tun_close(helper) } */
  quorvel_tun_close(helper);
  return 0;
}
