// The real user's file-system identity for the calling thread while a file is read.
//
// When the daemon runs as root on behalf of a user (it elevated itself through sudo or pkexec;
// `platform::resolve_real_user` names that user), a reader must not hand that user the text of a
// file only root may read. Linux keeps the identity used for permission checks (fsuid/fsgid) per
// thread, so the guard switches only the worker it runs on and restores it when it goes away.
// Outside that situation (not root, or no real user recorded) the guard does nothing. Guards nest:
// each one restores the identity that was in force when it was made.
#pragma once

namespace vandrelle::extract {

class RealUserFsIdentity {
 public:
  RealUserFsIdentity();
  ~RealUserFsIdentity();
  RealUserFsIdentity(const RealUserFsIdentity&) = delete;
  RealUserFsIdentity& operator=(const RealUserFsIdentity&) = delete;

 private:
  bool switched_ = false;
  int previous_uid_ = 0;  // the thread's fsuid and fsgid before the switch
  int previous_gid_ = 0;
};

}  // namespace vandrelle::extract
