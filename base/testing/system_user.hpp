// A system account for tests that act as a real user behind root.
#pragma once

#include <string>

namespace vandrelle::base::testing {

// Makes sure the account `name` exists, adding it with `useradd {useradd_options} {name}` when it
// does not. Tests of one suite run as separate processes at the same time, so another may be adding
// the same account, or another account (useradd then finds the account files locked): the add is
// tried again until the account is there, for up to about five seconds. True when it exists.
bool ensure_system_user(const std::string& name, const std::string& useradd_options);

}  // namespace vandrelle::base::testing
