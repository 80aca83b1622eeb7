// Opening files with another account's rights, for the root service.
//
// A root process that reads files on a user's behalf (the feedback's log
// folder) must see only what that user may read. Checking permission bits
// ourselves misses folders on the way, access lists and files swapped after
// the check, so the opens themselves run with the account's file-system
// identity: the kernel then applies every rule, and a descriptor opened
// that way may be read by root afterwards.
#pragma once

#include <sys/types.h>

#include <functional>
#include <vector>

#include "qv/error.h"

namespace qv::helper {

struct Account {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // supplementary groups, the primary one included
};

// The account's primary and supplementary groups from the user database.
Result<Account> LookupAccount(uid_t uid);

// Runs `fn` on the calling thread with its file-system identity (file-system
// user and group, supplementary groups; per thread on Linux, other threads
// keep theirs) switched to the account, and switches back before returning.
// Refused when the identity cannot be switched (the service is not root and
// the account is another). `fn` must only open files: nothing it runs may
// need the service's own rights.
Error AsAccount(const Account& account, const std::function<void()>& fn);

}  // namespace qv::helper
