// Edit links: "velmo:" + <address part> + "," + <user name> + "," + <token> + ".velmo", as
// the browser hands them to Velmo.Edit.
//
// The address part is <scheme>://<host>/<segment>/.../<file id>; the user name and the
// one-time token are base64 of UTF-8 text, both optional. The prefix and the suffix are
// optional and recognised without regard to case.
#pragma once

#include <string>

struct TEditLink {
  std::string Address;   // <scheme>://<host>/<first segment>
  std::string UserName;  // decoded; empty when absent or not valid base64
  std::string Token;     // decoded; empty when absent or not valid base64
  std::string FileId;    // in plain decimal
  // Why the link is refused; empty for a usable link. A refused link changes nothing.
  std::string Error;
};

// Longest link taken (browsers allow far longer addresses; links are short).
inline constexpr std::size_t kMaxEditLinkLength = 8192;

// Reads a link as the edit handler takes it, then refuses what it cannot safely use: an
// address that is not http or https or whose host is not a plain host name, address or
// port; a segment of the address part, at any depth, that is not a plain name; a file id
// that is not a whole number above 0; control characters in the user name or token; a
// link longer than kMaxEditLinkLength; an empty link (nothing but its prefix, suffix and
// commas).
TEditLink ParseEditLink(const std::string& AParameter);
