// The defaults file an installation places beside the programs: read once at start-up
// into the session values, and on demand by the programs that keep keys of their own in it.
#include "client/aes.h"
#include "client/ascii_text.h"
#include "client/tarvik_api_settings.h"

#include <QString>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using ascii::starts_with_ci;
using ascii::trim;

// The whole file, or false. Only regular files: a folder or a device of that name is no
// defaults file.
bool read_file(const std::string& path, std::string& bytes) {
  bytes.clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  char buffer[16384];
  while (ok) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return ok;
}

// The file's text as UTF-8: a UTF-16 byte-order mark makes it UTF-16; anything else is
// taken as it is (base64 is ASCII in every 8-bit code page; a UTF-8 mark is skipped later).
std::string as_utf8(const std::string& bytes) {
  const bool le = bytes.size() >= 2 && bytes[0] == '\xFF' && bytes[1] == '\xFE';
  const bool be = bytes.size() >= 2 && bytes[0] == '\xFE' && bytes[1] == '\xFF';
  if (!le && !be) return bytes;
  QString text;
  text.reserve(static_cast<qsizetype>(bytes.size() / 2));
  for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
    const auto a = static_cast<unsigned char>(bytes[i]), b = static_cast<unsigned char>(bytes[i + 1]);
    text += QChar(char16_t(le ? (b << 8) | a : (a << 8) | b));
  }
  const QByteArray utf8 = text.toUtf8();
  return std::string(utf8.constData(), static_cast<size_t>(utf8.size()));
}

}  // namespace

bool LoadDefaultsText(const std::string& Bytes, TMemIniFile& Ini) {
  Ini.SetText({});
  try {
    const std::string plain = DecryptString(as_utf8(Bytes), DefaultsPassphrase(), ks256);
    if (plain.empty()) return false;
    Ini.SetText(plain);
    return true;
  } catch (...) {
    Ini.SetText({});
    return false;
  }
}

bool LoadDefaultsIni(const std::string& FileName, TMemIniFile& Ini) {
  Ini.SetText({});
  std::string bytes;
  try {
    if (FileName.empty() || !read_file(FileName, bytes)) return false;
  } catch (...) {
    return false;
  }
  return LoadDefaultsText(bytes, Ini);
}

bool ReadDefaultsFile(const std::string& FileName) {
  TMemIniFile ini;
  if (!LoadDefaultsIni(FileName, ini)) return false;
  constexpr const char* D = "Default";
  const auto on = [&](const char* key) { return ini.ReadInteger(D, key, 0) == 1; };

  auto s = LockSession();
  s->Entity = ini.ReadString(D, "Entity", "Tarvik");
  s->ProductLabel = ini.ReadString(D, "Label", "Tarvik Ambrel");
  s->DefaultEndpoint = ini.ReadString(D, "Endpoint", s->DefaultEndpoint);
  s->ForceEndpoint = on("ForceEndpoint");
  s->Secure = on("Secure");
  s->ForceSecure = on("ForceSecure");
  s->UseOSUsername = on("UseOSUsername");
  s->ShowVelmoDAV = on("ShowVelmoDAV");
  s->AutoUnlock = on("AutoUnlock");
  std::string wiki = ini.ReadString(D, "WikiURL", s->WikiURL);
  if (s->IsDriveProgram && wiki == kBuiltInWikiURL) wiki = kBuiltInDriveWikiURL;
  if (!starts_with_ci(wiki, "http")) wiki = "http://" + wiki;
  s->WikiURL = wiki;
  s->TermsOfUseURL = ini.ReadString(D, "TermsOfUseURL", s->TermsOfUseURL);
  s->PrivacyPolicyURL = ini.ReadString(D, "PrivacyPolicyURL", s->PrivacyPolicyURL);
  s->SupportEmail = ini.ReadString(D, "SupportEmail", s->SupportEmail);
  s->UpdateURL = trim(ini.ReadString(D, "UpdateURL", ""));
  s->UpdateVersion = trim(ini.ReadString(D, "UpdateVersion", ""));
  return true;
}
