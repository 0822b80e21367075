// Signatures through CNG, with CryptoAPI decoding the PEM and the key's DER.
// BCryptVerifySignature takes r and s as the trailer stores them. This build
// verifies only: keys are made and patches signed with the POSIX build.
#include <windows.h>
// After windows.h, which they need.
#include <bcrypt.h>
#include <wincrypt.h>

#include <algorithm>
#include <cstring>

#include "patchfile/signature.h"

namespace tessiver {

namespace {

// BCryptHashData takes a 32-bit length: larger contents go in several calls.
constexpr std::size_t kMaxPiece = std::size_t{1} << 30;

// Hashes with SHA-256, decodes P-256 public keys and verifies signatures, taking an NTSTATUS of
// zero or above as success. p256_key_from_pem() turns PEM into DER, and KeyHandle turns DER into a
// CNG key. KeyHandle also checks the curve, both when a key is first read and again when
// verify_p256() uses it. The digest to verify comes from a Sha256 fed through update() and read
// once with finish(). Destructors release the handles and decoded structures, so early returns
// need no clean-up.
bool succeeded(NTSTATUS status) { return status >= 0; }

// A structure that CryptDecodeObjectEx allocated.
struct LocalFreer {
  // The structure and what it points to share one LocalAlloc block, so a single LocalFree releases
  // it all.
  void operator()(void* p) const { LocalFree(p); }
};
template <typename T>
using Decoded = std::unique_ptr<T, LocalFreer>;

// `T` must be the structure that `type` decodes to: the cast below does not check it. A size
// beyond 32 bits is refused, since the DWORD cast would cut it short.
template <typename T>
Decoded<T> decode(LPCSTR type, const BYTE* data, std::size_t size) {
  void* out = nullptr;
  DWORD out_size = 0;
  if (size > 0xffffffffu || !CryptDecodeObjectEx(X509_ASN_ENCODING, type, data, static_cast<DWORD>(size),
                                                 CRYPT_DECODE_ALLOC_FLAG, nullptr, &out, &out_size)) {
    return nullptr;
  }
  return Decoded<T>(static_cast<T*>(out));
}

Decoded<CERT_PUBLIC_KEY_INFO> decode_key_info(const std::string& der) {
  return decode<CERT_PUBLIC_KEY_INFO>(X509_PUBLIC_KEY_INFO, reinterpret_cast<const BYTE*>(der.data()),
                                      der.size());
}

// Whether the key is an elliptic-curve key on P-256.
bool is_p256(const CERT_PUBLIC_KEY_INFO& info) {
  // This identifier says only that the key is elliptic-curve. Which curve is a second identifier,
  // DER-encoded in the parameters, so it needs a decode of its own.
  if (std::strcmp(info.Algorithm.pszObjId, szOID_ECC_PUBLIC_KEY) != 0) return false;
  Decoded<LPSTR> curve = decode<LPSTR>(X509_OBJECT_IDENTIFIER, info.Algorithm.Parameters.pbData,
                                       info.Algorithm.Parameters.cbData);
  return curve && *curve && std::strcmp(*curve, szOID_ECC_CURVE_P256) == 0;
}

// Owns an imported key. Any failure leaves the handle null instead of throwing, so get() must be
// tested before use.
class KeyHandle {
 public:
  explicit KeyHandle(const std::string& der) {
    Decoded<CERT_PUBLIC_KEY_INFO> info = decode_key_info(der);
    // The same key identifier serves ECDSA and ECDH; the flag asks for the signing algorithm,
    // which BCryptVerifySignature needs.
    if (!info || !is_p256(*info) ||
        !CryptImportPublicKeyInfoEx2(X509_ASN_ENCODING, info.get(), CRYPT_OID_INFO_PUBKEY_SIGN_KEY_FLAG,
                                     nullptr, &key_)) {
      key_ = nullptr;
    }
  }
  ~KeyHandle() {
    if (key_) BCryptDestroyKey(key_);
  }
  // A copy would destroy the same handle twice.
  KeyHandle(const KeyHandle&) = delete;
  KeyHandle& operator=(const KeyHandle&) = delete;
  BCRYPT_KEY_HANDLE get() const { return key_; }

 private:
  BCRYPT_KEY_HANDLE key_ = nullptr;
};

}  // namespace

// A null handle means not opened, which is how the destructor knows what to release. `failed`
// stops update() and finish() from using the hash.
struct Sha256::State {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  bool failed = false;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  if (!succeeded(BCryptOpenAlgorithmProvider(&state_->algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) {
    state_->algorithm = nullptr;
    state_->failed = true;
  } else if (!succeeded(BCryptCreateHash(state_->algorithm, &state_->hash, nullptr, 0, nullptr, 0, 0))) {
    state_->hash = nullptr;
    state_->failed = true;
  }
}

// The hash object goes before its provider, on every path.
Sha256::~Sha256() {
  if (state_->hash) BCryptDestroyHash(state_->hash);
  if (state_->algorithm) BCryptCloseAlgorithmProvider(state_->algorithm, 0);
}

// With 2.5 GiB the loop makes calls of 1 GiB, 1 GiB and 0.5 GiB. The first failing call ends it,
// and finish() then reports the failure.
void Sha256::update(const std::uint8_t* data, std::size_t size) {
  while (!state_->failed && size > 0) {
    const std::size_t piece = std::min(size, kMaxPiece);
    state_->failed =
        !succeeded(BCryptHashData(state_->hash, const_cast<PUCHAR>(data), static_cast<ULONG>(piece), 0));
    data += piece;
    size -= piece;
  }
}

// BCryptFinishHash wants the output size to equal the hash length, so the digest's size is checked
// by the call itself.
bool Sha256::finish(Digest* digest) {
  if (state_->failed ||
      !succeeded(BCryptFinishHash(state_->hash, digest->data(), static_cast<ULONG>(digest->size()), 0))) {
    return false;
  }
  // The hash object cannot be used again: later updates are ignored and a second finish() returns
  // false.
  state_->failed = true;
  return true;
}

std::optional<std::string> p256_key_from_pem(std::string_view pem_block) {
  // The first call, with no output buffer, only asks for the size; the second decodes into a
  // string of that size.
  DWORD size = 0;
  if (pem_block.size() > 0xffffffffu ||
      !CryptStringToBinaryA(pem_block.data(), static_cast<DWORD>(pem_block.size()), CRYPT_STRING_BASE64HEADER,
                            nullptr, &size, nullptr, nullptr)) {
    return std::nullopt;
  }
  std::string der(size, '\0');
  if (!CryptStringToBinaryA(pem_block.data(), static_cast<DWORD>(pem_block.size()), CRYPT_STRING_BASE64HEADER,
                            reinterpret_cast<BYTE*>(der.data()), &size, nullptr, nullptr)) {
    return std::nullopt;
  }
  // The second call stores the number of bytes it wrote, so the string is cut to that.
  der.resize(size);
  // Encoded again, so that the key id is that of the canonical DER whatever
  // the PEM held.
  Decoded<CERT_PUBLIC_KEY_INFO> info = decode_key_info(der);
  DWORD encoded_size = 0;
  if (!info || !CryptEncodeObjectEx(X509_ASN_ENCODING, X509_PUBLIC_KEY_INFO, info.get(), 0, nullptr, nullptr,
                                    &encoded_size)) {
    return std::nullopt;
  }
  std::string encoded(encoded_size, '\0');
  if (!CryptEncodeObjectEx(X509_ASN_ENCODING, X509_PUBLIC_KEY_INFO, info.get(), 0, nullptr,
                           reinterpret_cast<BYTE*>(encoded.data()), &encoded_size)) {
    return std::nullopt;
  }
  encoded.resize(encoded_size);
  // The key is imported once just to see that it is a usable P-256 key; the temporary handle is
  // destroyed at the end of this statement.
  if (!KeyHandle(encoded).get()) return std::nullopt;
  return encoded;
}

// False covers a key that could not be imported as well as a signature that does not match. The
// const_casts are there because the function takes non-const pointers.
bool verify_p256(const std::string& der, const Digest& digest, const P256Signature& signature) {
  const KeyHandle key(der);
  return key.get() &&
         succeeded(BCryptVerifySignature(
             key.get(), nullptr, const_cast<PUCHAR>(digest.data()), static_cast<ULONG>(digest.size()),
             const_cast<PUCHAR>(signature.data()), static_cast<ULONG>(signature.size()), 0));
}

bool can_sign() { return false; }

std::optional<KeyPair> generate_p256_key() { return std::nullopt; }

// The non-empty result means failure, and neither output is written.
std::string sign_p256(std::string_view, const Digest&, P256Signature*, std::string*) {
  return "signing is not available in the Windows build";
}

}  // namespace tessiver
