// The keychain bridge: lets the client application keep four profile blobs as generic-password
// items in the user's keychain. Objective-C++ under manual reference counting, so that one source
// builds with Apple's compiler against Foundation and Security and with g++ against GNUstep.

// memset_s is only declared on request, and Foundation pulls in <string.h> first.
#define __STDC_WANT_LIB_EXT1__ 1
#include <stdint.h>
#include <string.h>

#import <Foundation/Foundation.h>

#if defined(__APPLE__)
#include <Security/Security.h>
#else
#include "keychain_services.h"
#endif

// The class and its metaclass are the bundle's only exported symbols (the build hides the rest);
// the host finds the class by name through the runtime.
__attribute__((visibility("default")))
@interface QuorvelMacKeychain : NSObject
- (id)execute:(id)request;
@end

namespace {

constexpr OSStatus StatusSuccess = 0;
constexpr OSStatus StatusInvalidParameter = -50;  // errSecParam
constexpr OSStatus StatusItemNotFound = -25300;   // errSecItemNotFound
constexpr NSUInteger MaxSecretBytes = 1048576;

bool isAllowedAccount(NSString *account) {
  return [account isEqualToString:@"quorvel.smartdns.v1"] ||
         [account isEqualToString:@"quorvel.awg.profiles.v1"] ||
         [account isEqualToString:@"quorvel.trusttunnel.profiles.v1"] ||
         [account isEqualToString:@"quorvel.naive.profiles.v1"];
}

NSDictionary *makeRejectedResult() {
  return [[NSDictionary alloc]
      initWithObjectsAndKeys:[NSNumber numberWithInt:StatusInvalidParameter], @"status", nil];
}

// Immutable and never released: handed to every caller without a copy.
NSDictionary *invalidRequestResult() {
  static NSDictionary *const result = makeRejectedResult();
  return result;
}

NSDictionary *missingIdentifierResult() {
  static NSDictionary *const result = makeRejectedResult();
  return result;
}

// A wipe the compiler may not drop as a dead store before the free.
void wipeSecret(void *secret, UInt32 length) {
#if defined(__APPLE__)
  memset_s(secret, length, 0, length);
#else
  explicit_bzero(secret, length);
#endif
}

UInt32 byteCount(NSData *bytes) { return static_cast<UInt32>([bytes length]); }

}  // namespace

@implementation QuorvelMacKeychain

- (id)execute:(id)request {
  NSDictionary *fields = [request isKindOfClass:[NSDictionary class]] ? request : nil;
  id account = [fields objectForKey:@"account"];
  id operation = [fields objectForKey:@"operation"];
  if (![account isKindOfClass:[NSString class]] || !isAllowedAccount(account) ||
      ![operation isKindOfClass:[NSString class]]) {
    return invalidRequestResult();
  }

  NSString *identifier = [[NSBundle mainBundle] bundleIdentifier];
  if ([identifier length] == 0) return missingIdentifierResult();
  NSData *service = [[identifier stringByAppendingString:@".native-profiles.v1"]
      dataUsingEncoding:NSUTF8StringEncoding];
  NSData *accountName = [static_cast<NSString *>(account) dataUsingEncoding:NSUTF8StringEncoding];
  const bool isRead = [operation isEqualToString:@"read"];

  UInt32 secretLength = 0;
  void *secret = NULL;
  SecKeychainItemRef item = NULL;
  OSStatus status = SecKeychainFindGenericPassword(
      NULL, byteCount(service), static_cast<const char *>([service bytes]), byteCount(accountName),
      static_cast<const char *>([accountName bytes]), isRead ? &secretLength : NULL,
      isRead ? &secret : NULL, &item);

  NSMutableDictionary *result = [NSMutableDictionary dictionary];
  if (isRead) {
    if (status == StatusSuccess) {
      if (secretLength > MaxSecretBytes) {
        status = StatusInvalidParameter;
      } else {
        [result setObject:[NSData dataWithBytes:secret length:secretLength] forKey:@"data"];
      }
    }
  } else if ([operation isEqualToString:@"write"]) {
    id given = [fields objectForKey:@"data"];
    NSData *data = [given isKindOfClass:[NSData class]] ? static_cast<NSData *>(given) : nil;
    if (data == nil || [data length] > MaxSecretBytes) {
      status = StatusInvalidParameter;
    } else if (status == StatusSuccess) {
      status = SecKeychainItemModifyAttributesAndData(item, NULL, byteCount(data), [data bytes]);
    } else if (status == StatusItemNotFound) {
      status = SecKeychainAddGenericPassword(
          NULL, byteCount(service), static_cast<const char *>([service bytes]),
          byteCount(accountName), static_cast<const char *>([accountName bytes]), byteCount(data),
          [data bytes], NULL);
    }
  } else if ([operation isEqualToString:@"delete"]) {
    if (status == StatusSuccess) status = SecKeychainItemDelete(item);
  } else {
    status = StatusInvalidParameter;
  }

  if (secret != NULL) {
    wipeSecret(secret, secretLength);
    SecKeychainItemFreeContent(NULL, secret);
  }
  if (item != NULL) CFRelease(item);
  [result setObject:[NSNumber numberWithInt:static_cast<int32_t>(status)] forKey:@"status"];
  return result;
}

@end
