// SHA-1 through the CryptoAPI provider of Windows.
#include <windows.h>
// After windows.h, which it needs.
#include <wincrypt.h>

#include <algorithm>

#include "apply/fingerprint.h"

namespace tessiver {

namespace {

// CryptHashData takes a 32-bit length: larger contents go in several calls.
constexpr std::size_t kMaxPiece = std::size_t{1} << 30;

}  // namespace

struct Sha1::State {
  HCRYPTPROV provider = 0;
  HCRYPTHASH hash = 0;
  bool failed = false;
};

Sha1::Sha1() : state_(std::make_unique<State>()) {
  if (!CryptAcquireContextW(&state_->provider, nullptr, nullptr, PROV_RSA_AES, CRYPT_VERIFYCONTEXT)) {
    state_->provider = 0;
    state_->failed = true;
  } else if (!CryptCreateHash(state_->provider, CALG_SHA1, 0, 0, &state_->hash)) {
    state_->hash = 0;
    state_->failed = true;
  }
}

// The hash object is destroyed before the context is released, on every path.
Sha1::~Sha1() {
  if (state_->hash) CryptDestroyHash(state_->hash);
  if (state_->provider) CryptReleaseContext(state_->provider, 0);
}

void Sha1::update(const std::uint8_t* data, std::size_t size) {
  while (!state_->failed && size > 0) {
    const std::size_t piece = std::min(size, kMaxPiece);
    state_->failed = !CryptHashData(state_->hash, data, static_cast<DWORD>(piece), 0);
    data += piece;
    size -= piece;
  }
}

std::string Sha1::finish_hex() {
  BYTE digest[20];
  DWORD length = sizeof digest;
  if (state_->failed || !CryptGetHashParam(state_->hash, HP_HASHVAL, digest, &length, 0)) return {};
  state_->failed = true;
  return to_hex(digest, length);
}

}  // namespace tessiver
