// Counters of the Linux keychain stand-in, for tests of its callers: they show whether a caller
// fetched secrets it did not need, freed every secret and item reference it was given, and
// wiped secrets before freeing them. Counted per process, from its start.
#ifndef QUORVEL_KEYCHAIN_TESTING_H
#define QUORVEL_KEYCHAIN_TESTING_H

#ifdef __cplusplus
extern "C" {
#endif

#pragma GCC visibility push(default)

typedef struct {
  long lookups;              // SecKeychainFindGenericPassword calls, forced failures included
  long changes;              // calls that tried to add, modify or delete an item
  long secretsFetched;
  long secretsLive;          // fetched and not yet freed
  long secretsFreedUnwiped;  // freed while a byte of the secret was still non-zero
  long itemRefsLive;         // handed out and not yet released
} QuorvelKeychainCounters;

QuorvelKeychainCounters QuorvelKeychainGetCounters(void);

#pragma GCC visibility pop

#ifdef __cplusplus
}
#endif

#endif
