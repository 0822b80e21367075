// Digests and signatures through CNG (BCrypt), with crypt32 decoding the PEM
// and the DER of public keys. BCryptVerifySignature takes r and s as a
// signature trailer stores them. This build verifies only: keys are made and
// patches signed with the POSIX build.
#include <windows.h>
// After windows.h, which they need.
#include <bcrypt.h>
#include <wincrypt.h>

#include <algorithm>
#include <cstring>

#include "crypto/digest.h"
#include "crypto/ecdsa.h"

namespace tessiver {

namespace {

// BCryptHashData takes a 32-bit length: larger contents go in several calls.
constexpr std::size_t kMaxPiece = std::size_t{1} << 30;

// NTSTATUS is signed: success and informational codes are zero or more, warnings and errors are
// negative.
bool succeeded(NTSTATUS status) { return status >= 0; }

// A structure that CryptDecodeObjectEx allocated.
struct LocalFreer {
  // The decoded structure and everything it points to share one allocation, so a single LocalFree
  // releases it all; its inner pointers must not outlive it.
  void operator()(void* p) const { LocalFree(p); }
};
template <typename T>
using Decoded = std::unique_ptr<T, LocalFreer>;

// T has to be the structure that `type` decodes to, as the cast is unchecked. A size beyond 32
// bits is refused, since the cast to DWORD would cut it short.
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
  // This identifier says only "elliptic curve". Which curve it is stands in the algorithm
  // parameters, themselves a DER object identifier, so they are decoded in a second step.
  if (std::strcmp(info.Algorithm.pszObjId, szOID_ECC_PUBLIC_KEY) != 0) return false;
  Decoded<LPSTR> curve = decode<LPSTR>(X509_OBJECT_IDENTIFIER, info.Algorithm.Parameters.pbData,
                                       info.Algorithm.Parameters.cbData);
  return curve && *curve && std::strcmp(*curve, szOID_ECC_CURVE_P256) == 0;
}

// Imports a DER public key for CNG and destroys it at the end of the scope. get() is null when the
// DER does not decode, is not on P-256 or cannot be imported, so users test it before use.
class KeyHandle {
 public:
  explicit KeyHandle(const std::string& der) {
    Decoded<CERT_PUBLIC_KEY_INFO> info = decode_key_info(der);
    // The curve is checked before the import, so other key types never reach CNG. ECDSA and ECDH
    // keys carry the same algorithm identifier; the flag asks for the signing kind, which
    // BCryptVerifySignature needs.
    if (!info || !is_p256(*info) ||
        !CryptImportPublicKeyInfoEx2(X509_ASN_ENCODING, info.get(), CRYPT_OID_INFO_PUBKEY_SIGN_KEY_FLAG,
                                     nullptr, &key_)) {
      // Leaves null as the one sign of failure for get() and the destructor.
      key_ = nullptr;
    }
  }
  ~KeyHandle() {
    if (key_) BCryptDestroyKey(key_);
  }
  KeyHandle(const KeyHandle&) = delete;
  KeyHandle& operator=(const KeyHandle&) = delete;
  BCRYPT_KEY_HANDLE get() const { return key_; }

 private:
  BCRYPT_KEY_HANDLE key_ = nullptr;
};

// The canonical DER of the P-256 public key in one PEM block.
bool p256_der_of(std::string_view pem_block, std::string* der) {
  // With a null output the first call only reports the size needed; the second fills the buffer
  // and sets `size` to the bytes written, to which `read` is then cut.
  DWORD size = 0;
  if (pem_block.size() > 0xffffffffu ||
      !CryptStringToBinaryA(pem_block.data(), static_cast<DWORD>(pem_block.size()), CRYPT_STRING_BASE64HEADER,
                            nullptr, &size, nullptr, nullptr)) {
    return false;
  }
  std::string read(size, '\0');
  if (!CryptStringToBinaryA(pem_block.data(), static_cast<DWORD>(pem_block.size()), CRYPT_STRING_BASE64HEADER,
                            reinterpret_cast<BYTE*>(read.data()), &size, nullptr, nullptr)) {
    return false;
  }
  read.resize(size);
  // Encoded again, so that the key id is that of the canonical DER whatever
  // the PEM held.
  Decoded<CERT_PUBLIC_KEY_INFO> info = decode_key_info(read);
  DWORD encoded_size = 0;
  // The same pattern of two calls: size first, then the bytes.
  if (!info || !CryptEncodeObjectEx(X509_ASN_ENCODING, X509_PUBLIC_KEY_INFO, info.get(), 0, nullptr, nullptr,
                                    &encoded_size)) {
    return false;
  }
  std::string encoded(encoded_size, '\0');
  if (!CryptEncodeObjectEx(X509_ASN_ENCODING, X509_PUBLIC_KEY_INFO, info.get(), 0, nullptr,
                           reinterpret_cast<BYTE*>(encoded.data()), &encoded_size)) {
    return false;
  }
  encoded.resize(encoded_size);
  // A trial import, destroyed at once. It turns away other curves and key types, and shows that
  // verify_p256 can import these very bytes; `der` is written only after it.
  if (!KeyHandle(encoded).get()) return false;
  *der = std::move(encoded);
  return true;
}

}  // namespace

// Holds what the destructor must release. A null handle means that step was not reached or failed,
// and `failed` stays set until finish() reports it.
struct Hash::State {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  std::size_t size = 0;
  bool failed = false;
};

Hash::Hash(HashAlgorithm algorithm) : state_(std::make_unique<State>()) {
  // Kept because finish() takes only a span and has to check its length against the algorithm.
  state_->size = digest_size(algorithm);
  const wchar_t* name = algorithm == HashAlgorithm::sha1 ? BCRYPT_SHA1_ALGORITHM : BCRYPT_SHA256_ALGORITHM;
  if (!succeeded(BCryptOpenAlgorithmProvider(&state_->algorithm, name, nullptr, 0))) {
    // Reset so that the destructor does not release a handle that was never made.
    state_->algorithm = nullptr;
    state_->failed = true;
  } else if (!succeeded(BCryptCreateHash(state_->algorithm, &state_->hash, nullptr, 0, nullptr, 0, 0))) {
    state_->hash = nullptr;
    state_->failed = true;
  }
}

// The hash object goes before its provider, on every path.
Hash::~Hash() {
  if (state_->hash) BCryptDestroyHash(state_->hash);
  if (state_->algorithm) BCryptCloseAlgorithmProvider(state_->algorithm, 0);
}

void Hash::update(const std::uint8_t* data, std::size_t size) {
  // 2.5 GiB goes in as 1, 1 and 0.5 GiB. The loop stops at the first failure, and size 0 makes no
  // call at all.
  while (!state_->failed && size > 0) {
    const std::size_t piece = std::min(size, kMaxPiece);
    // The cast only satisfies the parameter type; the data is read, not changed.
    state_->failed =
        !succeeded(BCryptHashData(state_->hash, const_cast<PUCHAR>(data), static_cast<ULONG>(piece), 0));
    data += piece;
    size -= piece;
  }
}

Status Hash::finish(std::span<std::uint8_t> digest) {
  // BCryptFinishHash writes straight into the caller's span and needs its exact length, so the
  // size is compared first.
  const bool good =
      !state_->failed && digest.size() == state_->size &&
      succeeded(BCryptFinishHash(state_->hash, digest.data(), static_cast<ULONG>(digest.size()), 0));
  // Set on success too, so that later calls do not touch a finished hash object.
  state_->failed = true;
  if (!good) return Status::failed("the digest could not be made");
  return {};
}

// A broken PEM block, another key type and a failed encoding all give the same message.
Status p256_key_from_pem(std::string_view pem_block, std::string* der) {
  if (!p256_der_of(pem_block, der)) return Status::failed("not an ECDSA P-256 public key");
  return {};
}

// The key is imported anew on each call. The signature goes in as it is, r then s in 64 bytes, and
// the null argument is padding information, which ECDSA does not use. A mismatch comes back as a
// negative status, so it gives false just as an error does.
bool verify_p256(const std::string& der, const Sha256Digest& digest, const P256Signature& signature) {
  const KeyHandle key(der);
  return key.get() &&
         succeeded(BCryptVerifySignature(
             key.get(), nullptr, const_cast<PUCHAR>(digest.data()), static_cast<ULONG>(digest.size()),
             const_cast<PUCHAR>(signature.data()), static_cast<ULONG>(signature.size()), 0));
}

// Matches the two functions below, which return not_supported and leave their outputs untouched.
bool can_sign() { return false; }

Status generate_p256_key(KeyPair*) {
  return Status::not_supported("making keys is not available in the Windows build");
}

Status sign_p256(std::string_view, const Sha256Digest&, P256Signature*, PublicKey*) {
  return Status::not_supported("signing is not available in the Windows build");
}

}  // namespace tessiver
