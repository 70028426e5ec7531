/*
 * Holds the process's one TSessionValues, guarded by a recursive mutex, and gives access only
 * through TSessionAccess, which locks on construction. SessionSnapshot and the token shorthands
 * each lock just long enough to copy or change their values.
 */
#include "client/tarvik_api_session.h"

namespace {

// Guards the process's session values; may be taken again by its holder.
std::recursive_mutex& session_mutex() {
  // The function-local statics are built on first use, so globals that touch the session during
  // start-up never see them unconstructed.
  static std::recursive_mutex m;
  return m;
}

TSessionValues& session_values() {
  static TSessionValues values;
  return values;
}

}  // namespace

TFixedCriticalSection DownloadLock;

unsigned TarvikSignInMessage = 0;
unsigned TarvikSignOutMessage = 0;
unsigned TarvikRefreshTools = 0;
unsigned VelmoSettingsMessage = 0;
unsigned TarvikSpeedLimit = 0;
unsigned TarvikConnectSettings = 0;
unsigned VelmoFolderRefreshMessage = 0;
unsigned TarvikNotify = 0;

TSessionAccess::TSessionAccess() : lock_(session_mutex()), values_(&session_values()) {}

TSessionAccess LockSession() { return TSessionAccess(); }

// The copy is made while s holds the lock, and the lock is released only when s is destroyed.
TSessionValues SessionSnapshot() {
  auto s = LockSession();
  return *s;
}

std::string SessionToken() { return LockSession()->SessionToken; }

std::string TemporaryAuthToken() { return LockSession()->TemporaryAuthToken; }

void ClearSessionToken() {
  auto s = LockSession();
  s->SessionToken.clear();
  s->SessionTokenTime = 0;
}
