// The first password of an account that has none yet. The desktop program's first start writes
// the settings without a password (it never makes up a secret that nobody is told), so nobody can
// log in until the person at the desktop sets one:
//
//   GET  /api/first_start/status    first_start_status_handler    public: {"password_set": bool}
//   POST /api/first_start/password  first_start_password_handler  token: {"password": text}
//
// The password route takes only a token signed with the daemon's token key, which the key's owner
// alone can read: the desktop program of the same user signs one for its page while no password
// is set. It stores the first password (as its hash) once and answers {"username"}; later changes
// go through the password change, which asks for the current password. Refusals: 401 without a
// valid token, 409 once a password is set, 400 for a body that is not the record or a password
// shorter than the password change accepts, 500 when the settings cannot be written.
#pragma once

#include <memory>

#include "core/com/login/account_store.hpp"
#include "core/http/router.hpp"
#include "core/util/json/json.hpp"

namespace vandrelle::com::login {

// POST /api/first_start/password.
struct FirstStartPasswordReqJson {
  std::string password;
};
json::Status read_json(json::Reader& r, FirstStartPasswordReqJson& out);

http::Handler first_start_status_handler(std::shared_ptr<const AccountStore> store);
http::Handler first_start_password_handler(std::shared_ptr<AccountStore> store);

}  // namespace vandrelle::com::login
