#include "data_protection.h"

#include "folders.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::data_protection {
namespace {

constexpr unsigned char kVersion = 1;
constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
constexpr size_t kOverhead = 1 + kNonceSize + kTagSize;

// Key bytes are wiped when they go out of scope.
struct Key {
  unsigned char bytes[kKeySize];
  ~Key() { OPENSSL_cleanse(bytes, sizeof bytes); }
};

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

bool read_all(int fd, unsigned char* out, size_t size) {
  size_t got = 0;
  while (got < size) {
    ssize_t n = ::read(fd, out + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

bool write_all(int fd, const unsigned char* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

enum class KeyRead { Read, Missing, Unusable };

// Reads the key file: a regular file of exactly 32 bytes owned by us. Group or other
// access is taken away rather than refused, so stored secrets stay readable.
KeyRead read_key(const std::string& path, Key& key) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return errno == ENOENT ? KeyRead::Missing : KeyRead::Unusable;
  struct stat st {};
  bool good = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
              st.st_size == static_cast<off_t>(kKeySize);
  if (good && (st.st_mode & 077) != 0) ::fchmod(fd, 0600);
  unsigned char extra;
  good = good && read_all(fd, key.bytes, kKeySize) && ::read(fd, &extra, 1) == 0;
  ::close(fd);
  return good ? KeyRead::Read : KeyRead::Unusable;
}

void sync_folder_of(const std::string& path) {
  auto slash = path.rfind('/');
  std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Creates the key file unless another process did so first; either way the file that is
// in place afterwards is the one read.
bool create_key(const std::string& path) {
  Key fresh;
  if (RAND_bytes(fresh.bytes, kKeySize) != 1) return false;
  std::string tmp = path + ".XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return false;
  bool written = ::fchmod(fd, 0600) == 0 && write_all(fd, fresh.bytes, kKeySize) &&
                 ::fsync(fd) == 0;
  ::close(fd);
  // link() never replaces an existing file, unlike rename(): the first key stays.
  bool linked = written && (::link(tmp.c_str(), path.c_str()) == 0 || errno == EEXIST);
  ::unlink(tmp.c_str());
  // The new name must reach the disk too: a key lost in a crash would leave every
  // stored secret unreadable.
  if (linked) sync_folder_of(path);
  return linked;
}

bool user_key(Key& key) {
  std::string path;
  try {
    path = key_file();
  } catch (const folders::UnsafeFolder&) {
    return false;  // a key others could have put in place or read is never used
  }
  // Whether the key is missing is decided by the same open that failed: another process
  // may put its key in place just after, and that one is then read, not taken as unusable.
  switch (read_key(path, key)) {
    case KeyRead::Read: return true;
    case KeyRead::Unusable: return false;  // present but unusable: keep it
    case KeyRead::Missing: break;
  }
  return create_key(path) && read_key(path, key) == KeyRead::Read;
}

}  // namespace

std::string key_file() { return folders::settings_dir() + "/protect.key"; }

std::optional<std::string> protect_with(std::string_view key, std::string_view bytes) {
  if (key.size() != kKeySize || bytes.size() > INT_MAX - kOverhead) return std::nullopt;
  std::string out(kOverhead + bytes.size(), '\0');
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  p[0] = kVersion;
  unsigned char* nonce = p + 1;
  unsigned char* cipher = nonce + kNonceSize;
  unsigned char* tag = cipher + bytes.size();
  if (RAND_bytes(nonce, kNonceSize) != 1) return std::nullopt;

  Ctx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr,
                         reinterpret_cast<const unsigned char*>(key.data()), nonce) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, p, 1) != 1 ||
      EVP_EncryptUpdate(ctx.get(), cipher, &len,
                        reinterpret_cast<const unsigned char*>(bytes.data()),
                        static_cast<int>(bytes.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), cipher + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, tag) != 1)
    return std::nullopt;
  return out;
}

std::optional<std::string> unprotect_with(std::string_view key, std::string_view blob) {
  if (key.size() != kKeySize || blob.size() < kOverhead || blob.size() > INT_MAX)
    return std::nullopt;
  const auto* p = reinterpret_cast<const unsigned char*>(blob.data());
  if (p[0] != kVersion) return std::nullopt;
  const unsigned char* nonce = p + 1;
  const unsigned char* cipher = nonce + kNonceSize;
  const size_t size = blob.size() - kOverhead;
  unsigned char tag[kTagSize];
  std::copy(cipher + size, cipher + size + kTagSize, tag);

  std::string out(size, '\0');
  auto* plain = reinterpret_cast<unsigned char*>(out.data());
  Ctx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  if (!ctx ||
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr,
                         reinterpret_cast<const unsigned char*>(key.data()), nonce) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, p, 1) != 1 ||
      EVP_DecryptUpdate(ctx.get(), plain, &len, cipher, static_cast<int>(size)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), plain + len, &len) != 1) {
    OPENSSL_cleanse(out.data(), out.size());
    return std::nullopt;
  }
  return out;
}

std::optional<std::string> protect(std::string_view bytes) {
  Key key;
  if (!user_key(key)) return std::nullopt;
  return protect_with(std::string_view(reinterpret_cast<const char*>(key.bytes), kKeySize),
                      bytes);
}

std::optional<std::string> unprotect(std::string_view blob) {
  Key key;
  if (!user_key(key)) return std::nullopt;
  return unprotect_with(std::string_view(reinterpret_cast<const char*>(key.bytes), kKeySize),
                        blob);
}

}  // namespace platform::data_protection
