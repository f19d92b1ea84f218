#pragma once

// Media files travel encrypted: each file has a random 32-byte media key; the cipher key, the
// IV and the MAC key are SHA-256 digests of the media key with a label. The encrypted file is
// AES-256-CBC of the plain bytes (PKCS#7 padding) followed by the first 10 bytes of
// HMAC-SHA-256 over IV and cipher text. Both sides check the SHA-256 of the encrypted and of
// the plain file. Stateless; thread-safe.

#include <string>
#include <string_view>

#include "base/result.h"

namespace chats::wa {

std::string Sha256(std::string_view data);
std::string RandomBytes(std::size_t n);
std::string Hex(std::string_view bytes);

std::string EncryptMedia(std::string_view plain, std::string_view media_key);
// Fails when the MAC does not match or the padding is wrong.
base::Result<std::string> DecryptMedia(std::string_view enc, std::string_view media_key);

}  // namespace chats::wa
