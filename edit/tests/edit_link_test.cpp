// Edit links as the browser hands them over: the parts read from them, and the links
// that are refused before anything is done with them.
#include "client/qxutils.h"
#include "edit/edit_link.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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
      // Any number of plain segments between the first one and the id: the first one
      // belongs to the server's address, the others to no part of it.
      {"velmo:https://host.example/a/b/42", "https://host.example/a", "", "", "42"},
      {"velmo:http://127.0.0.1:8080/api/5/api/6", "http://127.0.0.1:8080/api", "", "", "6"},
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
  const std::string plain = "which is no plain name";
  const std::string empty = "The link is empty: it names no file.";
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
      {"velmo:http://127.0.0.1:8080/api/1069/../../x", plain},
      {"velmo:https://host.example/a/b/%2e%2e/99", plain},
      {"velmo:https://host.example/a//99", plain},
      // Nothing to open: said so, not passed over in silence.
      {"velmo:", empty},
      {"", empty},
      {"VELMO:.velmo", empty},
      {" ,, ", empty},
      {",,", empty},
      // The commas at the ends go first: the user name is read as the address part.
      {"velmo:," + kAnn, address},
      {"velmo:https://host.example/a/1," + Base64EncodeText("ann\r\nX-Injected: 1"), text},
      {"velmo:https://host.example/a/1,," + Base64EncodeText(std::string("tok\0en", 6)), text},
      {"velmo:https://host.example/a/" + std::string(kMaxEditLinkLength, '1'), "The link is too long."},
  };
  for (const Case& c : cases) {
    const TEditLink link = ParseEditLink(c.link);
    EXPECT_NE(link.Error.find(c.error), std::string::npos) << c.link << ": " << link.Error;
  }
}

// The depth of the address part: <scheme>://<host>, then any number of segments, then the
// id. The first segment belongs to the server's address, the others to nothing; each one,
// at every depth, must be a plain name, and the id must follow at least the host.
TEST(EditLink, EveryDepthOfTheAddressPartIsCheckedWholly) {
  const std::string host = "velmo:https://host.example";
  for (size_t depth = 0; depth <= 6; ++depth) {
    std::vector<std::string> segments;
    for (size_t i = 0; i < depth; ++i) segments.push_back("s" + std::to_string(i));
    auto link_of = [&](const std::vector<std::string>& parts) {
      std::string link = host;
      for (const auto& p : parts) link += "/" + p;
      return link + "/77";
    };
    SCOPED_TRACE("depth " + std::to_string(depth));
    const TEditLink good = ParseEditLink(link_of(segments));
    EXPECT_EQ(good.Error, "");
    EXPECT_EQ(good.FileId, "77");
    // Right below the host the id itself is read as the address's segment.
    EXPECT_EQ(good.Address, "https://host.example/" + (depth == 0 ? std::string("77") : segments[0]));
    // A segment that is no plain name is refused wherever it stands.
    for (size_t at = 0; at < depth; ++at) {
      for (const std::string bad : {"..", ".", "", "%2e", "a b", "a;b"}) {
        auto parts = segments;
        parts[at] = bad;
        const TEditLink refused = ParseEditLink(link_of(parts));
        EXPECT_NE(refused.Error, "") << link_of(parts);
        EXPECT_EQ(refused.Error.find("no file id"), std::string::npos) << link_of(parts) << ": " << refused.Error;
      }
    }
  }
  // Nothing below the host: the host is no id.
  EXPECT_NE(ParseEditLink(host).Error.find("is no file id"), std::string::npos);
  EXPECT_NE(ParseEditLink(host + "/").Error.find("is no file id"), std::string::npos);
}

}  // namespace
