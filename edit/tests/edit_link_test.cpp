// Edit links as the browser hands them over: the parts read from them, and the links
// that are refused before anything is done with them.
#include "client/qxutils.h"
#include "edit/edit_link.h"

#include <gtest/gtest.h>

namespace {

const std::string kAnn = Base64EncodeText("ann");
const std::string kToken = Base64EncodeText("tok-123");

TEST(EditLink, PartsOfUsableLinks) {
  struct Case {
    std::string link, address, user, token, id;
  };
  const Case cases[] = {
      {"velmo:https://host.example/tarvik/42," + kAnn + "," + kToken + ".velmo",
       "https://host.example/tarvik", "ann", "tok-123", "42"},
      // Prefix and suffix in capitals, and both left out.
      {"VELMO:https://host.example/tarvik/42," + kAnn + "," + kToken + ".VELMO",
       "https://host.example/tarvik", "ann", "tok-123", "42"},
      {"https://host.example/tarvik/42," + kAnn + "," + kToken, "https://host.example/tarvik", "ann",
       "tok-123", "42"},
      // The scheme is lower-cased, nothing else is.
      {"velmo:HTTPS://Host.Example/Tarvik/42", "https://Host.Example/Tarvik", "", "", "42"},
      // The link may end after the address part.
      {"velmo:http://127.0.0.1:8080/t/7.velmo", "http://127.0.0.1:8080/t", "", "", "7"},
      // The id right below the host: the address keeps it (as the handler always has).
      {"velmo:https://host.example/42", "https://host.example/42", "", "", "42"},
      // The id in plain decimal.
      {"velmo:https://host.example/a/0042", "https://host.example/a", "", "", "42"},
      {"velmo:https://host.example/a/9223372036854775807", "https://host.example/a", "", "", "9223372036854775807"},
      // An empty user name between two commas is kept as empty; the token still counts.
      {"velmo:https://host.example/a/5,," + kToken, "https://host.example/a", "", "tok-123", "5"},
      // Commas at the ends are trimmed.
      {"velmo:,,https://host.example/a/5,,", "https://host.example/a", "", "", "5"},
      // Not base64: taken as empty.
      {"velmo:https://host.example/a/5,***,%%%", "https://host.example/a", "", "", "5"},
      // Blanks around the decoded user name go.
      {"velmo:https://host.example/a/5," + Base64EncodeText("  ann ") , "https://host.example/a", "ann", "", "5"},
      // Bare prefix: no address and no file id (the stored account stays).
      {"velmo:", "", "", "", ""},
      {"velmo:https://[::1]:9443/a/5", "https://[::1]:9443/a", "", "", "5"},
  };
  for (const Case& c : cases) {
    const TEditLink link = ParseEditLink(c.link);
    EXPECT_EQ(link.Error, "") << c.link;
    EXPECT_EQ(link.Address, c.address) << c.link;
    EXPECT_EQ(link.UserName, c.user) << c.link;
    EXPECT_EQ(link.Token, c.token) << c.link;
    EXPECT_EQ(link.FileId, c.id) << c.link;
  }
}

TEST(EditLink, HostileLinksAreRefusedWithAReason) {
  struct Case {
    std::string link, error;
  };
  const std::string address = "The link names no valid server address.";
  const std::string id = "is no file id (a whole number above 0)";
  const std::string deeper = "its address has more parts than a server and a file id";
  const std::string text = "The link's user name or token is not valid.";
  const Case cases[] = {
      {"velmo:file:///etc/passwd", address},
      {"velmo:javascript://host/a/1", address},
      {"velmo:ftp://host.example/a/1", address},
      {"velmo:https://good.example@evil.example/a/1", address},
      {"velmo:https://host example/a/1", address},
      {"velmo:https://host.example:99999/a/1", address},
      {"velmo:https://host.example:/a/1", address},
      {"velmo:https://-host/a/1", address},
      {"velmo:https://host.example/%2e%2e/1", address},
      {"velmo:https://host.example/../1", address},
      {"velmo:https:/host.example/a/1", address},
      {"velmo:12345", address},
      {"velmo:https://host.example/a/1%00", id},
      {"velmo:https://host.example/a/..", id},
      {"velmo:https://host.example/a/1;rm", id},
      {"velmo:https://host.example/a/1 -install", id},
      {"velmo:http://127.0.0.1:8080/api/-1", id},
      {"velmo:http://127.0.0.1:8080/api/1069;touch x", id},
      {"velmo:http://127.0.0.1:8080/api/", id},  // no id: the segment itself is read as one
      {"velmo:http://127.0.0.1:8080/api/0", id},
      {"velmo:http://127.0.0.1:8080/api/9223372036854775808", id},
      {"velmo:http://127.0.0.1:8080/api/99999999999999999999999999999", id},
      {"velmo:http://127.0.0.1:8080/api/%00", id},
      {"velmo:http://127.0.0.1:8080/api/+5", id},
      {"velmo:http://127.0.0.1:8080/api/1069/../../x", deeper},
      {"velmo:http://127.0.0.1:8080/api/5/api/6", deeper},
      {"velmo:https://host.example/a/b/c/99", deeper},
      {"velmo:https://host.example/a/1," + Base64EncodeText("ann\r\nX-Injected: 1"), text},
      {"velmo:https://host.example/a/1,," + Base64EncodeText(std::string("tok\0en", 6)), text},
      {"velmo:https://host.example/a/" + std::string(kMaxEditLinkLength, '1'), "The link is too long."},
  };
  for (const Case& c : cases) {
    const TEditLink link = ParseEditLink(c.link);
    EXPECT_NE(link.Error.find(c.error), std::string::npos) << c.link << ": " << link.Error;
  }
}

}  // namespace
