// Which account a link signs in with. A link may name any server; the account stored in
// the settings belongs to the configured one, and its user name, password and
// authentication token never travel to another server unless the user agrees.
#pragma once

#include "client/tarvik_api_session.h"
#include "edit/edit_link.h"

#include <string>

// The configured server: the defaults file's endpoint when it is forced, else the stored
// "APIHost", else the defaults file's endpoint (as LoadLoginInfo reads it).
std::string ConfiguredAddress();

// Whether two addresses name the same server: scheme, host (any case), port (the scheme's
// default when none) and path (trailing "/" and "/api" ignored) all equal.
bool SameServer(const std::string& A, const std::string& B);

// The stored account's user name (empty when none is stored).
std::string StoredUserName();

// SaveLoginInfo of Velmo.Edit: everything the library's does, without the sign-in
// broadcasts.
void EditSaveLoginInfo(const TLoginInfo& Info);

// The folder below the working folder that holds the files of one account, so that the
// files of two servers or users never share a local copy: "<user>@<host>:<port><path>",
// the host in lower case, the port always given, and "%", "/" and control characters of
// any part written as %XX.
std::string AccountFolderName(const std::string& Address, const std::string& UserName);

enum class TLinkAccount {
  Unchanged,  // same server and user: nothing to do
  Saved,      // the link's address or user name became the account: stored at once on
              // the configured server; another server (or the first one) is stored by
              // CommitLinkAccount once a sign-in there has worked
  TokenOnly,  // another server or user, signed in with the link's token alone; nothing
              // stored
  OtherUser,  // the user agreed to sign in as the link's user for this run; nothing stored
  Refused,    // another server without a token, and the user did not agree
};

// Applies the address and user name of Link to LoginInfo before its transfer starts:
// - no address: the account stays as it is;
// - the configured server: the stored account is restored when another server was in use;
//   a link's address that reads otherwise becomes the account's; a user name other than
//   the account's is used for this run only: with the link's token, or, without one, when
//   the user agrees (asked with No as the default), then signed in anew; No keeps the
//   account; without a stored user name the link's becomes the account's;
// - another server with a token: the account of this process becomes that server and user
//   name without password or authentication token, and nothing is stored;
// - another server without a token: the user is asked whether to sign in there with the
//   stored user name and password and keep it as the server (No is the default); No
//   refuses the link; the link's user name is not taken; the stored authentication token
//   (the configured server's) does not go there.
// - no configured server: the link's address and user name are used, and stored once a
//   sign-in there has worked.
TLinkAccount ApplyLinkAccount(const TEditLink& Link);

// Stores the account that the latest link switched to, once a call there has succeeded
// (the session holds a token of that server); the session stays signed in. Nothing when
// no switch waits or the account in use is another.
void CommitLinkAccount();

// The accounts that worked in this run, each with its own session, so that each watched
// file's saves go with the account it came from, whichever account signed in since.
// Keeps the session's current account (with a password typed in the sign-in window and
// its session token) once a call has worked with it.
void RememberSessionAccount();
// Makes the remembered account of Server and UserName the session's (the current one is
// remembered first); false when none is remembered. An empty UserName takes the only one
// remembered for Server.
bool UseRememberedAccount(const std::string& Server, const std::string& UserName);
// Whether the session's account is that of Server and UserName (any user when empty).
bool SessionIsAccount(const std::string& Server, const std::string& UserName);
