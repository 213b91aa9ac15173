/*
 * Implements the keychain calls over the per-user store in keychain_store: lookups read the store
 * without locking, while add, modify and delete each run one edit through changeItems. Item
 * references are heap objects holding only service and account, so each later call finds the item
 * again by that pair. Secrets are handed out in malloc blocks prefixed by their length, which
 * SecKeychainItemFreeContent uses to check that the caller wiped them. Process-wide atomic
 * counters track calls, handed-out secrets and live references, and QuorvelKeychainGetCounters
 * reports them.
 */
#include "keychain_services.h"

#include <stdlib.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "keychain_store.hpp"
#include "keychain_testing.h"

struct QuorvelKeychainItem {
  std::string service;
  std::string account;
};

namespace {

using keychain_store::Item;
using keychain_store::Items;

// Updated from any thread; secretsLive and itemRefsLive rise on each hand-out and fall on each
// free or release.
struct Counters {
  std::atomic<long> lookups{0};
  std::atomic<long> changes{0};
  std::atomic<long> secretsFetched{0};
  std::atomic<long> secretsLive{0};
  std::atomic<long> secretsFreedUnwiped{0};
  std::atomic<long> itemRefsLive{0};
};
Counters counters;

// A handed-out secret carries its length in front, so that freeing can tell whether the caller
// wiped all of it.
struct SecretHeader {
  std::size_t length;
};

void* copySecret(const std::string& secret) {
  // The caller receives the address just past the header, which SecKeychainItemFreeContent steps
  // back from; an empty secret still yields a non-null pointer.
  auto* block = static_cast<unsigned char*>(::malloc(sizeof(SecretHeader) + secret.size() + 1));
  if (block == nullptr) return nullptr;
  reinterpret_cast<SecretHeader*>(block)->length = secret.size();
  unsigned char* bytes = block + sizeof(SecretHeader);
  std::memcpy(bytes, secret.data(), secret.size());
  ++counters.secretsFetched;
  ++counters.secretsLive;
  return bytes;
}

// A length of zero accepts a null pointer; any other length needs one.
bool validText(UInt32 length, const char* bytes) { return length == 0 || bytes != nullptr; }

// A non-zero integer in the variable replaces every lookup's outcome.
OSStatus forcedLookupStatus() {
  const char* text = ::getenv("QUORVEL_FAKE_KEYCHAIN_FIND_STATUS");
  if (text == nullptr || *text == '\0') return errSecSuccess;
  char* end = nullptr;
  errno = 0;
  long value = ::strtol(text, &end, 10);
  // Non-numeric text, trailing characters or a value outside 32 bits leave lookups unforced: "12x"
  // is ignored, while "-25300" forces errSecItemNotFound.
  if (errno != 0 || *end != '\0' || value < INT32_MIN || value > INT32_MAX) return errSecSuccess;
  return static_cast<OSStatus>(value);
}

// No exception may cross the C interface; the only one our code can raise is bad_alloc.
template <typename Body>
OSStatus guarded(Body body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return errSecAllocate;
  }
}

}  // namespace

extern "C" {

OSStatus SecKeychainFindGenericPassword(CFTypeRef keychainOrArray, UInt32 serviceNameLength,
                                        const char* serviceName, UInt32 accountNameLength,
                                        const char* accountName, UInt32* passwordLength,
                                        void** passwordData, SecKeychainItemRef* itemRef) {
  // Counted before validation, so rejected and forced calls count as lookups too.
  ++counters.lookups;
  return guarded([&]() -> OSStatus {
    if (keychainOrArray != nullptr || !validText(serviceNameLength, serviceName) ||
        !validText(accountNameLength, accountName)) {
      return errSecParam;
    }
    if (OSStatus forced = forcedLookupStatus()) return forced;
    Items items;
    if (OSStatus status = keychain_store::loadItems(items)) return status;
    const Item* item = keychain_store::findItem(items, std::string(serviceName, serviceNameLength),
                                                std::string(accountName, accountNameLength));
    if (item == nullptr) return errSecItemNotFound;
    // The length must fit the UInt32 out-parameter.
    if (item->secret.size() > UINT32_MAX) return errSecIO;
    std::unique_ptr<QuorvelKeychainItem> ref;
    // The reference is allocated before the secret is copied, so a bad_alloc here hands out
    // nothing, and a failed copy below frees the reference through unique_ptr.
    if (itemRef != nullptr) ref.reset(new QuorvelKeychainItem{item->service, item->account});
    if (passwordData != nullptr) {
      *passwordData = copySecret(item->secret);
      if (*passwordData == nullptr) return errSecAllocate;
    }
    if (passwordLength != nullptr) *passwordLength = static_cast<UInt32>(item->secret.size());
    if (itemRef != nullptr) {
      *itemRef = ref.release();
      ++counters.itemRefsLive;
    }
    return errSecSuccess;
  });
}

OSStatus SecKeychainAddGenericPassword(SecKeychainRef keychain, UInt32 serviceNameLength,
                                       const char* serviceName, UInt32 accountNameLength,
                                       const char* accountName, UInt32 passwordLength,
                                       const void* passwordData, SecKeychainItemRef* itemRef) {
  ++counters.changes;
  return guarded([&]() -> OSStatus {
    if (keychain != nullptr || !validText(serviceNameLength, serviceName) ||
        !validText(accountNameLength, accountName) ||
        !validText(passwordLength, static_cast<const char*>(passwordData))) {
      return errSecParam;
    }
    Item added{std::string(serviceName, serviceNameLength), std::string(accountName, accountNameLength),
               std::string(static_cast<const char*>(passwordData), passwordLength)};
    OSStatus status = keychain_store::changeItems([&](Items& items) {
      // The duplicate check runs inside the locked change, so two processes adding the same pair
      // cannot both succeed.
      if (keychain_store::findItem(items, added.service, added.account)) return OSStatus{errSecDuplicateItem};
      items.push_back(added);
      return OSStatus{errSecSuccess};
    });
    // A reference is returned only when the item was actually written.
    if (status == errSecSuccess && itemRef != nullptr) {
      *itemRef = new QuorvelKeychainItem{added.service, added.account};
      ++counters.itemRefsLive;
    }
    return status;
  });
}

OSStatus SecKeychainItemModifyAttributesAndData(SecKeychainItemRef itemRef,
                                                const SecKeychainAttributeList* attrList,
                                                UInt32 length, const void* data) {
  ++counters.changes;
  return guarded([&]() -> OSStatus {
    if (itemRef == nullptr || attrList != nullptr || !validText(length, static_cast<const char*>(data))) {
      return errSecParam;
    }
    // The secret is copied before the store lock is taken.
    std::string secret(static_cast<const char*>(data), length);
    return keychain_store::changeItems([&](Items& items) {
      // The reference holds only service and account, so an item deleted since it was found gives
      // errSecInvalidItemRef.
      Item* item = keychain_store::findItem(items, itemRef->service, itemRef->account);
      if (item == nullptr) return OSStatus{errSecInvalidItemRef};
      item->secret = secret;
      return OSStatus{errSecSuccess};
    });
  });
}

OSStatus SecKeychainItemDelete(SecKeychainItemRef itemRef) {
  ++counters.changes;
  return guarded([&]() -> OSStatus {
    if (itemRef == nullptr) return errSecParam;
    return keychain_store::changeItems([&](Items& items) {
      Item* item = keychain_store::findItem(items, itemRef->service, itemRef->account);
      if (item == nullptr) return OSStatus{errSecInvalidItemRef};
      // findItem returns a pointer into the vector; its offset from data() gives the index to
      // erase.
      items.erase(items.begin() + (item - items.data()));
      return OSStatus{errSecSuccess};
    });
  });
}

OSStatus SecKeychainItemFreeContent(SecKeychainAttributeList* attrList, void* data) {
  if (attrList != nullptr) return errSecParam;
  if (data == nullptr) return errSecSuccess;
  // Steps back over the header that copySecret wrote, to learn the length and the block's start.
  unsigned char* block = static_cast<unsigned char*>(data) - sizeof(SecretHeader);
  std::size_t length = reinterpret_cast<SecretHeader*>(block)->length;
  const auto* bytes = static_cast<const unsigned char*>(data);
  // Any non-zero byte counts this free as unwiped, once; an empty secret always counts as wiped.
  // Freeing "ab" unchanged adds one.
  for (std::size_t i = 0; i < length; ++i) {
    if (bytes[i] != 0) {
      ++counters.secretsFreedUnwiped;
      break;
    }
  }
  --counters.secretsLive;
  ::free(block);
  return errSecSuccess;
}

void CFRelease(CFTypeRef cf) {
  if (cf == nullptr) return;
  // Every non-null argument is taken to be an item reference made by this layer.
  --counters.itemRefsLive;
  delete static_cast<const QuorvelKeychainItem*>(cf);
}

QuorvelKeychainCounters QuorvelKeychainGetCounters(void) {
  // Each counter is loaded separately, so the values are not one atomic snapshot.
  return QuorvelKeychainCounters{counters.lookups.load(),        counters.changes.load(),
                                 counters.secretsFetched.load(), counters.secretsLive.load(),
                                 counters.secretsFreedUnwiped.load(), counters.itemRefsLive.load()};
}

}  // extern "C"
