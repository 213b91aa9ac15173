// Linux stand-in for the handful of legacy keychain calls the keychain bridge makes.
//
// Items are generic passwords keyed by (service, account), kept in one per-user store file,
// "$HOME/.local/share/quorvel-keychain/default.keychain" (mode 0600, replaced atomically), so
// every process of the user sees the same keychain. There is one keychain: wherever a call takes
// a keychain or a search list, only NULL (the default) is accepted.
//
// Lookups can be forced to fail, to reach the "other status" paths of callers: when
// QUORVEL_FAKE_KEYCHAIN_FIND_STATUS holds a non-zero integer, SecKeychainFindGenericPassword
// returns it and hands out nothing.
//
// Thread safety: every call may be made from any thread and any process at once; changes of the
// store are serialised by an advisory lock on a separate lock file.
#ifndef QUORVEL_KEYCHAIN_SERVICES_H
#define QUORVEL_KEYCHAIN_SERVICES_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#pragma GCC visibility push(default)

typedef int32_t OSStatus;
typedef uint32_t UInt32;
typedef const void *CFTypeRef;

// Never created by this layer: only NULL is ever passed.
typedef struct QuorvelKeychain *SecKeychainRef;
typedef struct QuorvelKeychainAttributeList SecKeychainAttributeList;

// A found item, named by its service and account. Owned by the caller; release with CFRelease.
typedef struct QuorvelKeychainItem *SecKeychainItemRef;

enum {
  errSecSuccess = 0,
  errSecIO = -36,                  // the store could not be read or written, or is damaged
  errSecParam = -50,
  errSecAllocate = -108,
  errSecDuplicateItem = -25299,
  errSecItemNotFound = -25300,
  errSecInvalidItemRef = -25304,   // the item was deleted after it was found
  errSecNoDefaultKeychain = -25307 // no home directory to keep the store in
};

// Looks up the item of (service, account). Each out-parameter may be NULL. When passwordData is
// given, *passwordData receives a copy of the secret, which the caller frees with
// SecKeychainItemFreeContent (never NULL on success, also for an empty secret).
OSStatus SecKeychainFindGenericPassword(CFTypeRef keychainOrArray, UInt32 serviceNameLength,
                                        const char *serviceName, UInt32 accountNameLength,
                                        const char *accountName, UInt32 *passwordLength,
                                        void **passwordData, SecKeychainItemRef *itemRef);

// Adds an item; errSecDuplicateItem if (service, account) already has one.
OSStatus SecKeychainAddGenericPassword(SecKeychainRef keychain, UInt32 serviceNameLength,
                                       const char *serviceName, UInt32 accountNameLength,
                                       const char *accountName, UInt32 passwordLength,
                                       const void *passwordData, SecKeychainItemRef *itemRef);

// Replaces the item's secret. attrList must be NULL: items have no other attributes to change.
OSStatus SecKeychainItemModifyAttributesAndData(SecKeychainItemRef itemRef,
                                                const SecKeychainAttributeList *attrList,
                                                UInt32 length, const void *data);

OSStatus SecKeychainItemDelete(SecKeychainItemRef itemRef);

// Frees a secret returned by SecKeychainFindGenericPassword. attrList must be NULL.
OSStatus SecKeychainItemFreeContent(SecKeychainAttributeList *attrList, void *data);

// Releases an item reference; NULL is ignored.
void CFRelease(CFTypeRef cf);

#pragma GCC visibility pop

#ifdef __cplusplus
}
#endif

#endif
