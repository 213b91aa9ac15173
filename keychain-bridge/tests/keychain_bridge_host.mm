// Host for the keychain bridge bundle, standing in for the client application: it loads the built
// bundle by path, finds the class by name and calls execute: with Foundation dictionaries.
//
//   keychain_bridge_host suite BUNDLE             the checks, run from the app wrapper that gives
//                                                 the process its bundle identifier
//   keychain_bridge_host no-identifier BUNDLE     the checks for a host without an identifier
//   keychain_bridge_host write BUNDLE ACCOUNT TEXT | read BUNDLE ACCOUNT | delete BUNDLE ACCOUNT
//   keychain_bridge_host hammer BUNDLE ACCOUNT COUNT    COUNT writes, each read back
//
// The checks print one line each and exit with status 1 if any failed.

#import <Foundation/Foundation.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "keychain_services.h"
#include "keychain_testing.h"

@protocol KeychainBridge <NSObject>
- (id)execute:(id)request;
@end

namespace {

NSString *const HostIdentifier = @KEYCHAIN_TEST_HOST_IDENTIFIER;
const NSUInteger MaxSecret = 1048576;
const int StatusParam = -50;
const int StatusNotFound = -25300;
const int StatusAccessDenied = -25293;
const char *const ForceFindStatus = "QUORVEL_FAKE_KEYCHAIN_FIND_STATUS";

int failures = 0;

void check(bool ok, const std::string &what) {
  printf("%s %s\n", ok ? "ok  " : "FAIL", what.c_str());
  if (!ok) ++failures;
}

std::string text(NSString *s) { return s == nil ? "(nil)" : std::string([s UTF8String]); }

// Bytes that are never zero, so that an unwiped secret is always noticed.
NSData *pattern(NSUInteger length, unsigned seed) {
  NSMutableData *data = [NSMutableData dataWithLength:length];
  unsigned char *bytes = static_cast<unsigned char *>([data mutableBytes]);
  for (NSUInteger i = 0; i < length; ++i) bytes[i] = static_cast<unsigned char>((i * 131 + seed) % 251 + 1);
  return data;
}

NSData *utf8(const char *s) { return [NSData dataWithBytes:s length:strlen(s)]; }

NSDictionary *request(id operation, id account, id data = nil) {
  NSMutableDictionary *r = [NSMutableDictionary dictionary];
  if (operation != nil) [r setObject:operation forKey:@"operation"];
  if (account != nil) [r setObject:account forKey:@"account"];
  if (data != nil) [r setObject:data forKey:@"data"];
  return r;
}

struct Reply {
  bool wellFormed = false;  // a dictionary whose "status" is a number holding an int32
  bool immutable = false;
  int status = 0;
  NSData *data = nil;       // autoreleased with the reply
  NSUInteger entries = 0;
  QuorvelKeychainCounters before{}, after{};

  long lookups() const { return after.lookups - before.lookups; }
  long changes() const { return after.changes - before.changes; }
  long secretsFetched() const { return after.secretsFetched - before.secretsFetched; }
};

// Every call must give back each item reference and wiped secret it received, whatever happened.
Reply call(id<KeychainBridge> bridge, id req, const std::string &what) {
  Reply reply;
  reply.before = QuorvelKeychainGetCounters();
  id result = [bridge execute:req];
  reply.after = QuorvelKeychainGetCounters();
  if ([result isKindOfClass:[NSDictionary class]]) {
    NSNumber *status = [result objectForKey:@"status"];
    reply.wellFormed = [status isKindOfClass:[NSNumber class]] && strcmp([status objCType], @encode(int)) == 0;
    reply.status = [status intValue];
    reply.immutable = ![result isKindOfClass:[NSMutableDictionary class]];
    id data = [result objectForKey:@"data"];
    reply.data = data;
    reply.entries = [result count];
    if (data != nil && ![data isKindOfClass:[NSData class]]) reply.wellFormed = false;
  }
  // Reported only when broken: they hold for every call.
  if (!reply.wellFormed) check(false, what + ": result is a dictionary with an int32 status");
  if (reply.after.itemRefsLive != 0 || reply.after.secretsLive != 0 ||
      reply.after.secretsFreedUnwiped != reply.before.secretsFreedUnwiped) {
    check(false, what + ": item references released, secrets wiped and freed");
  }
  return reply;
}

id<KeychainBridge> loadBridge(const char *path) {
  // NSBundle wants an absolute path.
  char *absolute = realpath(path, NULL);
  NSBundle *bundle = absolute == NULL ? nil : [NSBundle bundleWithPath:[NSString stringWithUTF8String:absolute]];
  free(absolute);
  if (bundle == nil || ![bundle load]) {
    fprintf(stderr, "cannot load bundle %s\n", path);
    return nil;
  }
  Class cls = NSClassFromString(@"QuorvelMacKeychain");
  if (cls == Nil) {
    fprintf(stderr, "class QuorvelMacKeychain not found\n");
    return nil;
  }
  return [[cls alloc] init];
}

NSString *expectedService() { return [HostIdentifier stringByAppendingString:@".native-profiles.v1"]; }

// What the keychain holds for the account, read beside the bridge: nil when there is no item.
NSData *stored(NSString *account) {
  std::string service = text(expectedService());
  std::string name = text(account);
  UInt32 length = 0;
  void *secret = NULL;
  OSStatus status = SecKeychainFindGenericPassword(NULL, static_cast<UInt32>(service.size()), service.data(),
                                                   static_cast<UInt32>(name.size()), name.data(), &length,
                                                   &secret, NULL);
  if (status != 0) return nil;
  NSData *copy = [NSData dataWithBytes:secret length:length];
  memset(secret, 0, length);
  SecKeychainItemFreeContent(NULL, secret);
  return copy;
}

void checkRejected(const Reply &r, const std::string &what) {
  check(r.status == StatusParam && r.entries == 1 && r.immutable,
        what + ": constant result with status -50 only (status " + std::to_string(r.status) + ")");
  check(r.lookups() == 0 && r.changes() == 0, what + ": keychain not touched");
}

void checkRequestValidation(id<KeychainBridge> bridge) {
  NSString *good = @"quorvel.smartdns.v1";
  struct Case {
    const char *what;
    id req;
  } cases[] = {
      {"no request", nil},
      {"request not a dictionary", @"read"},
      {"empty request", [NSDictionary dictionary]},
      {"account missing", request(@"read", nil)},
      {"account not a string", request(@"read", [NSNumber numberWithInt:1])},
      {"account with its last digit changed", request(@"read", @"quorvel.smartdns.v2")},
      {"account in other case", request(@"read", @"Quorvel.smartdns.v1")},
      {"account with a trailing blank", request(@"read", @"quorvel.smartdns.v1 ")},
      {"account given as data", request(@"read", utf8("quorvel.smartdns.v1"))},
      {"operation missing", request(nil, good)},
      {"operation not a string", request(utf8("read"), good)},
      {"write with bad account", request(@"write", @"quorvel.other.v1", utf8("x"))},
  };
  for (const Case &c : cases) checkRejected(call(bridge, c.req, c.what), c.what);
}

void checkEveryAccountWorks(id<KeychainBridge> bridge) {
  NSArray *accounts = [NSArray arrayWithObjects:@"quorvel.smartdns.v1", @"quorvel.awg.profiles.v1",
                                                @"quorvel.trusttunnel.profiles.v1", @"quorvel.naive.profiles.v1", nil];
  for (NSUInteger i = 0; i < [accounts count]; ++i) {
    NSString *account = [accounts objectAtIndex:i];
    std::string what = "account " + text(account);
    NSData *blob = pattern(100 + i, i);
    Reply w = call(bridge, request(@"write", account, blob), what + " write");
    check(w.status == 0 && w.data == nil, what + ": write of a missing item creates it (status 0)");
    // The item is where the keychain contract puts it: service is the host's identifier plus the
    // suffix, account the name, both without a terminating zero.
    check([stored(account) isEqualToData:blob], what + ": item stored under " + text(expectedService()));
    Reply r = call(bridge, request(@"read", account), what + " read");
    check(r.status == 0 && [r.data isEqualToData:blob] && r.entries == 2 && !r.immutable,
          what + ": read returns the bytes written");
    Reply d = call(bridge, request(@"delete", account), what + " delete");
    check(d.status == 0 && d.entries == 1, what + ": delete succeeds");
    check(stored(account) == nil, what + ": item gone after delete");
  }
}

void checkWrites(id<KeychainBridge> bridge) {
  NSString *account = @"quorvel.awg.profiles.v1";
  NSData *largest = pattern(MaxSecret, 3);
  Reply w = call(bridge, request(@"write", account, largest), "write 1048576 bytes");
  check(w.status == 0, "write of 1048576 bytes succeeds");
  check(w.secretsFetched() == 0, "write fetches no secret");
  Reply r = call(bridge, request(@"read", account), "read 1048576 bytes");
  check(r.status == 0 && [r.data isEqualToData:largest], "read returns exactly the 1048576 bytes");
  check(r.secretsFetched() == 1, "read fetches the secret once");

  Reply tooLarge = call(bridge, request(@"write", account, pattern(MaxSecret + 1, 4)), "write 1048577 bytes");
  check(tooLarge.status == StatusParam && tooLarge.changes() == 0, "write of 1048577 bytes gives -50, nothing written");
  check([stored(account) isEqualToData:largest], "old item intact after the refused write");

  Reply modified = call(bridge, request(@"write", account, utf8("second")), "second write");
  check(modified.status == 0 && [stored(account) isEqualToData:utf8("second")], "second write changes the item in place");

  Reply empty = call(bridge, request(@"write", account, [NSData data]), "write empty data");
  check(empty.status == 0, "write of empty data succeeds");
  Reply readEmpty = call(bridge, request(@"read", account), "read empty item");
  check(readEmpty.status == 0 && readEmpty.data != nil && [readEmpty.data length] == 0,
        "read of an empty item gives status 0 and empty data");

  struct Case {
    const char *what;
    id data;
  } badData[] = {
      {"data given as a string", @"profile"},
      {"data missing", nil},
      {"data given as a number", [NSNumber numberWithInt:7]},
  };
  call(bridge, request(@"write", account, utf8("kept")), "write before bad data");
  for (const Case &c : badData) {
    Reply bad = call(bridge, request(@"write", account, c.data), c.what);
    check(bad.status == StatusParam && bad.changes() == 0 && !bad.immutable,
          std::string(c.what) + ": write gives -50 after the lookup, nothing written");
    check([stored(account) isEqualToData:utf8("kept")], std::string(c.what) + ": item intact");
  }
  Reply badDataNewItem = call(bridge, request(@"write", @"quorvel.naive.profiles.v1", @"text"), "string data, no item");
  check(badDataNewItem.status == StatusParam && stored(@"quorvel.naive.profiles.v1") == nil,
        "string data for a missing item gives -50 and creates nothing");
}

void checkReadAndDelete(id<KeychainBridge> bridge) {
  NSString *account = @"quorvel.trusttunnel.profiles.v1";
  call(bridge, request(@"write", account, utf8("stored")), "write before read");
  Reply r = call(bridge, request(@"read", account, utf8("ignored")), "read with data");
  check(r.status == 0 && [r.data isEqualToData:utf8("stored")] && r.changes() == 0,
        "read ignores the request's data entry");
  Reply d = call(bridge, request(@"delete", account, @"ignored"), "delete with data");
  check(d.status == 0 && d.secretsFetched() == 0 && stored(account) == nil,
        "delete ignores the request's data entry and fetches no secret");
  Reply gone = call(bridge, request(@"read", account), "read after delete");
  check(gone.status == StatusNotFound && gone.data == nil && gone.entries == 1, "read after delete gives -25300 without data");
  Reply again = call(bridge, request(@"delete", account), "delete missing");
  check(again.status == StatusNotFound, "delete of a missing item gives -25300");
}

void checkUnknownOperations(id<KeychainBridge> bridge) {
  NSString *account = @"quorvel.smartdns.v1";
  call(bridge, request(@"write", account, utf8("v1")), "write before unknown operations");
  const char *operations[] = {"Read", "READ", "Write", "remove", "", "read "};
  for (const char *op : operations) {
    std::string what = std::string("operation \"") + op + "\"";
    Reply r = call(bridge, request([NSString stringWithUTF8String:op], account, utf8("new")), what);
    check(r.status == StatusParam && r.data == nil && !r.immutable, what + ": gives -50 without data");
    check(r.lookups() == 1 && r.secretsFetched() == 0 && r.changes() == 0,
          what + ": looked up without the secret, nothing changed");
    check([stored(account) isEqualToData:utf8("v1")], what + ": item intact");
  }
  call(bridge, request(@"delete", account), "delete after unknown operations");
}

void checkOversizedItem(id<KeychainBridge> bridge) {
  // Only another program could have stored it: the bridge never writes more than the limit.
  NSString *account = @"quorvel.naive.profiles.v1";
  std::string service = text(expectedService());
  std::string name = text(account);
  NSData *huge = pattern(MaxSecret + 1, 9);
  OSStatus added = SecKeychainAddGenericPassword(NULL, static_cast<UInt32>(service.size()), service.data(),
                                                 static_cast<UInt32>(name.size()), name.data(),
                                                 static_cast<UInt32>([huge length]), [huge bytes], NULL);
  check(added == 0, "oversized item placed beside the bridge");
  Reply r = call(bridge, request(@"read", account), "read oversized item");
  check(r.status == StatusParam && r.data == nil && r.secretsFetched() == 1,
        "read of a secret longer than 1048576 bytes gives -50 without data");
  call(bridge, request(@"delete", account), "delete oversized item");
}

void checkForcedLookupFailure(id<KeychainBridge> bridge) {
  NSString *existing = @"quorvel.awg.profiles.v1";
  NSString *missing = @"quorvel.trusttunnel.profiles.v1";
  call(bridge, request(@"write", existing, utf8("before")), "write before access denied");
  call(bridge, request(@"delete", missing), "clear before access denied");
  setenv(ForceFindStatus, std::to_string(StatusAccessDenied).c_str(), 1);
  struct Case {
    const char *what;
    NSDictionary *req;
  } cases[] = {
      {"denied read", request(@"read", existing)},
      {"denied write of an existing item", request(@"write", existing, utf8("after"))},
      {"denied write of a missing item", request(@"write", missing, utf8("after"))},
      {"denied delete", request(@"delete", existing)},
  };
  for (const Case &c : cases) {
    Reply r = call(bridge, c.req, c.what);
    check(r.status == StatusAccessDenied && r.data == nil && r.changes() == 0,
          std::string(c.what) + ": the lookup's status, nothing written");
  }
  unsetenv(ForceFindStatus);
  check([stored(existing) isEqualToData:utf8("before")] && stored(missing) == nil,
        "keychain unchanged by the denied requests");
}

int runSuite(id<KeychainBridge> bridge) {
  check([[[NSBundle mainBundle] bundleIdentifier] isEqualToString:HostIdentifier],
        "host runs with bundle identifier " + text(HostIdentifier));
  checkRequestValidation(bridge);
  checkEveryAccountWorks(bridge);
  checkWrites(bridge);
  checkReadAndDelete(bridge);
  checkUnknownOperations(bridge);
  checkOversizedItem(bridge);
  checkForcedLookupFailure(bridge);
  return failures == 0 ? 0 : 1;
}

int runWithoutIdentifier(id<KeychainBridge> bridge) {
  check([[[NSBundle mainBundle] bundleIdentifier] length] == 0, "host runs without a bundle identifier");
  NSString *account = @"quorvel.smartdns.v1";
  NSDictionary *requests[] = {request(@"write", account, utf8("x")), request(@"read", account),
                              request(@"delete", account), request(@"Read", account)};
  for (NSDictionary *req : requests) {
    std::string what = "no identifier, " + text([req objectForKey:@"operation"]);
    checkRejected(call(bridge, req, what), what);
  }
  return failures == 0 ? 0 : 1;
}

int printReply(id<KeychainBridge> bridge, NSDictionary *req) {
  NSDictionary *result = [bridge execute:req];
  printf("status %d\n", [[result objectForKey:@"status"] intValue]);
  NSData *data = [result objectForKey:@"data"];
  if (data != nil) printf("data %.*s\n", static_cast<int>([data length]), static_cast<const char *>([data bytes]));
  return 0;
}

int hammer(id<KeychainBridge> bridge, NSString *account, int count) {
  for (int i = 0; i < count; ++i) {
    NSAutoreleasePool *pool = [NSAutoreleasePool new];
    NSData *value = [[NSString stringWithFormat:@"%@-%d", account, i] dataUsingEncoding:NSUTF8StringEncoding];
    NSDictionary *w = [bridge execute:request(@"write", account, value)];
    NSDictionary *r = [bridge execute:request(@"read", account)];
    bool ok = [[w objectForKey:@"status"] intValue] == 0 && [[r objectForKey:@"data"] isEqualToData:value];
    [pool drain];
    if (!ok) {
      fprintf(stderr, "%s: write %d not read back\n", text(account).c_str(), i);
      return 1;
    }
  }
  return 0;
}

int usage() {
  fprintf(stderr, "usage: keychain_bridge_host suite|no-identifier|write|read|delete|hammer BUNDLE [ACCOUNT [TEXT|COUNT]]\n");
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3) return usage();
  NSAutoreleasePool *pool = [NSAutoreleasePool new];
  std::string command = argv[1];
  id<KeychainBridge> bridge = loadBridge(argv[2]);
  int rc = 2;
  NSString *account = argc > 3 ? [NSString stringWithUTF8String:argv[3]] : nil;
  if (bridge == nil) {
    rc = 1;
  } else if (command == "suite" && argc == 3) {
    rc = runSuite(bridge);
  } else if (command == "no-identifier" && argc == 3) {
    rc = runWithoutIdentifier(bridge);
  } else if (command == "write" && argc == 5) {
    rc = printReply(bridge, request(@"write", account, utf8(argv[4])));
  } else if ((command == "read" || command == "delete") && argc == 4) {
    rc = printReply(bridge, request([NSString stringWithUTF8String:argv[1]], account));
  } else if (command == "hammer" && argc == 5) {
    rc = hammer(bridge, account, atoi(argv[4]));
  } else {
    rc = usage();
  }
  [bridge release];
  [pool drain];
  return rc;
}
