#include "chats/media_crypto.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <memory>

namespace chats::wa {
namespace {

constexpr std::size_t kMacLen = 10;

struct Keys {
  std::string cipher, iv, mac;
};

Keys derive(std::string_view media_key) {
  std::string k(media_key);
  return Keys{Sha256(k + "media cipher key"), Sha256(k + "media iv").substr(0, 16),
              Sha256(k + "media mac key")};
}

std::string hmac(const std::string& key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

struct CtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

base::Result<std::string> crypt(std::string_view in, const Keys& k, bool encrypt) {
  std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return base::Fail("cipher context");
  auto key = reinterpret_cast<const unsigned char*>(k.cipher.data());
  auto iv = reinterpret_cast<const unsigned char*>(k.iv.data());
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key, iv, encrypt ? 1 : 0) != 1) {
    return base::Fail("cipher init");
  }
  std::string out(in.size() + 32, '\0');
  int n1 = 0, n2 = 0;
  auto o = reinterpret_cast<unsigned char*>(out.data());
  if (EVP_CipherUpdate(ctx.get(), o, &n1, reinterpret_cast<const unsigned char*>(in.data()),
                       static_cast<int>(in.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), o + n1, &n2) != 1) {
    return base::Fail("bad media padding");
  }
  out.resize(static_cast<std::size_t>(n1 + n2));
  return out;
}

}  // namespace

std::string Sha256(std::string_view data) {
  unsigned char out[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out);
  return std::string(reinterpret_cast<char*>(out), sizeof out);
}

std::string RandomBytes(std::size_t n) {
  std::string out(n, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n));
  return out;
}

std::string Hex(std::string_view bytes) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

std::string EncryptMedia(std::string_view plain, std::string_view media_key) {
  Keys k = derive(media_key);
  std::string body = *crypt(plain, k, true);
  return body + hmac(k.mac, k.iv + body).substr(0, kMacLen);
}

base::Result<std::string> DecryptMedia(std::string_view enc, std::string_view media_key) {
  if (enc.size() < kMacLen) return base::Fail("media file too short");
  Keys k = derive(media_key);
  std::string_view body = enc.substr(0, enc.size() - kMacLen);
  std::string mac = hmac(k.mac, k.iv + std::string(body)).substr(0, kMacLen);
  if (mac != enc.substr(enc.size() - kMacLen)) return base::Fail("media file MAC mismatch");
  return crypt(body, k, false);
}

}  // namespace chats::wa
