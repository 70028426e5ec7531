// The control panel's additions to the client for the account's WebDAV access
// ("VelmoDAV"): the extra-options record and the rule that derives a WebDAV address from
// the service's host. The TTarvik methods are declared in tarvik_api.h.
#pragma once

#include <string>

struct TExtraOptionsInfo {
  bool VelmoDAVEnabled = false;
};

// How often Part occurs in Text: 0 when either is empty; otherwise (length of Text minus
// the length of Text with every occurrence removed) / length of Part.
int CountOccurrences(const std::string& Part, const std::string& Text);

// The WebDAV address of a service host when the server names none: "https://webdav." +
// Host for a host with fewer than two dots; for longer names the first label is replaced
// ("files.example.com" gives "https://webdav.example.com"). Empty for an empty host and
// for an IP address, which has no WebDAV neighbour to name.
std::string DerivedVelmoDAVEndpoint(const std::string& Host);
