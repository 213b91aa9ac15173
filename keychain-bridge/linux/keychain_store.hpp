// The per-user file behind the Linux keychain stand-in. It is a development and test substitute,
// not a secure store: secrets are kept in plain bytes, protected only by the file's mode 0600.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "keychain_services.h"

namespace keychain_store {

struct Item {
  std::string service;
  std::string account;
  std::string secret;
};
using Items = std::vector<Item>;

// Reads every item. A store that was never written is empty. Needs no lock: the file is only
// ever replaced whole, by rename.
OSStatus loadItems(Items& items);

// Under the store's exclusive lock: reads the items, lets `change` edit them and, when it returns
// errSecSuccess, writes them back atomically. Returns the first failure or `change`'s status.
OSStatus changeItems(const std::function<OSStatus(Items&)>& change);

Item* findItem(Items& items, const std::string& service, const std::string& account);

}  // namespace keychain_store
