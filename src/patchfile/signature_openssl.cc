// Signatures through OpenSSL's EVP interface. OpenSSL writes and reads ECDSA
// signatures as DER; ECDSA_SIG turns them into the trailer's fixed r and s.
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>

#include "patchfile/signature.h"

namespace tessiver {

namespace {

// Hashes with SHA-256, and reads, makes, signs with and verifies by P-256 keys. The digest that
// Sha256::finish() gives is what sign_p256() and verify_p256() take; neither hashes anything
// itself. Keys pass between calls as PEM or DER bytes and are parsed anew on each call, and a
// parsed key must pass is_p256() before it is used. Key, number and stream objects sit in Owned,
// so that an early return frees them, while byte buffers that OpenSSL allocates are released by
// hand.
constexpr std::size_t kScalarBytes = 32;

// Overload resolution picks the matching free function, so Owned of a type with no overload here
// does not compile when it has to free something.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, Free>;

// Null is accepted and gives false, so that callers can pass the result of a failed parse straight
// in. OpenSSL's name for P-256 is "prime256v1".
bool is_p256(EVP_PKEY* key) {
  char group[32];
  std::size_t length = 0;
  return key != nullptr && EVP_PKEY_is_a(key, "EC") &&
         EVP_PKEY_get_group_name(key, group, sizeof group, &length) == 1 &&
         std::string_view(group, length) == "prime256v1";
}

// The BIO reads the caller's bytes in place, without a copy: `text` must outlive it.
Owned<BIO> reader_of(std::string_view text) {
  return Owned<BIO>(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

std::optional<std::string> public_der_of(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  // Given a null pointer, i2d_PUBKEY allocates the buffer itself, hence the copy and the
  // OPENSSL_free below.
  const int length = i2d_PUBKEY(key, &der);
  if (length <= 0) return std::nullopt;
  std::string bytes(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length));
  OPENSSL_free(der);
  return bytes;
}

std::string text_of(BIO* bio) {
  char* data = nullptr;
  // The bytes still belong to the BIO, so they are copied out before it goes.
  const long length = BIO_get_mem_data(bio, &data);
  return length > 0 ? std::string(data, static_cast<std::size_t>(length)) : std::string();
}

// A context for one signing or verifying operation over a SHA-256 digest.
Owned<EVP_PKEY_CTX> digest_context(EVP_PKEY* key, bool sign) {
  Owned<EVP_PKEY_CTX> context(EVP_PKEY_CTX_new(key, nullptr));
  // The init call must come first: it fixes the operation that the digest setting applies to.
  // Setting SHA-256 describes the input and hashes nothing.
  if (!context || (sign ? EVP_PKEY_sign_init(context.get()) : EVP_PKEY_verify_init(context.get())) != 1 ||
      EVP_PKEY_CTX_set_signature_md(context.get(), EVP_sha256()) != 1) {
    return nullptr;
  }
  return context;
}

}  // namespace

// `failed` stays set once it is: update() then does nothing and finish() returns false, so a
// caller need only check finish().
struct Sha256::State {
  EVP_MD_CTX* context = nullptr;
  bool failed = false;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->context = EVP_MD_CTX_new();
  state_->failed =
      state_->context == nullptr || EVP_DigestInit_ex(state_->context, EVP_sha256(), nullptr) != 1;
}

Sha256::~Sha256() { EVP_MD_CTX_free(state_->context); }

void Sha256::update(const std::uint8_t* data, std::size_t size) {
  if (state_->failed || size == 0) return;
  state_->failed = EVP_DigestUpdate(state_->context, data, size) != 1;
}

bool Sha256::finish(Digest* digest) {
  unsigned int length = 0;
  if (state_->failed || EVP_DigestFinal_ex(state_->context, digest->data(), &length) != 1) return false;
  // A finished context takes no more data. Marking it failed turns later updates into no-ops and
  // makes a second finish() return false.
  state_->failed = true;
  return length == digest->size();
}

// The DER is encoded from the parsed key, not copied from the PEM's contents.
std::optional<std::string> p256_key_from_pem(std::string_view pem_block) {
  Owned<BIO> bio = reader_of(pem_block);
  if (!bio) return std::nullopt;
  Owned<EVP_PKEY> key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
  if (!is_p256(key.get())) return std::nullopt;
  return public_der_of(key.get());
}

// False covers a signature that does not match as well as a key that does not parse, is not on
// P-256, or an OpenSSL call that fails.
bool verify_p256(const std::string& der, const Digest& digest, const P256Signature& signature) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  Owned<EVP_PKEY> key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
  if (!is_p256(key.get())) return false;
  Owned<ECDSA_SIG> sig(ECDSA_SIG_new());
  // Both numbers are big-endian with a fixed width: bytes 0 to 31 are r, bytes 32 to 63 are s.
  Owned<BIGNUM> r(BN_bin2bn(signature.data(), kScalarBytes, nullptr));
  Owned<BIGNUM> s(BN_bin2bn(signature.data() + kScalarBytes, kScalarBytes, nullptr));
  // sig takes r and s; set0 fails only on a null one, checked before.
  if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r.release(), s.release()) != 1) return false;
  unsigned char* sig_der = nullptr;
  const int sig_length = i2d_ECDSA_SIG(sig.get(), &sig_der);
  if (sig_length <= 0) return false;
  Owned<EVP_PKEY_CTX> context = digest_context(key.get(), false);
  // EVP_PKEY_verify returns 0 for a mismatch and a negative value for an error, so only exactly 1
  // may count as good.
  const bool good = context && EVP_PKEY_verify(context.get(), sig_der, static_cast<std::size_t>(sig_length),
                                               digest.data(), digest.size()) == 1;
  OPENSSL_free(sig_der);
  return good;
}

bool can_sign() { return true; }

std::optional<KeyPair> generate_p256_key() {
  Owned<EVP_PKEY_CTX> context(EVP_PKEY_CTX_new_id(EVP_PKEY_EC, nullptr));
  EVP_PKEY* made = nullptr;
  if (!context || EVP_PKEY_keygen_init(context.get()) != 1 ||
      EVP_PKEY_CTX_set_ec_paramgen_curve_nid(context.get(), NID_X9_62_prime256v1) != 1 ||
      EVP_PKEY_keygen(context.get(), &made) != 1) {
    return std::nullopt;
  }
  Owned<EVP_PKEY> key(made);
  Owned<BIO> private_text(BIO_new(BIO_s_mem()));
  Owned<BIO> public_text(BIO_new(BIO_s_mem()));
  // With no cipher given, the private key is written as unencrypted PEM.
  if (!private_text || !public_text ||
      PEM_write_bio_PrivateKey(private_text.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
      PEM_write_bio_PUBKEY(public_text.get(), key.get()) != 1) {
    return std::nullopt;
  }
  KeyPair pair{text_of(private_text.get()), text_of(public_text.get())};
  if (pair.private_pem.empty() || pair.public_pem.empty()) return std::nullopt;
  return pair;
}

// Returns an empty string on success and the reason otherwise. `public_der` is set only on
// success, but `signature` may be partly written when the call fails.
std::string sign_p256(std::string_view private_pem, const Digest& digest, P256Signature* signature,
                      std::string* public_der) {
  Owned<BIO> bio = reader_of(private_pem);
  Owned<EVP_PKEY> key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key) return "not a PEM private key";
  if (!is_p256(key.get())) return "not an ECDSA P-256 key";
  Owned<EVP_PKEY_CTX> context = digest_context(key.get(), true);
  std::size_t length = 0;
  // With a null output this only asks for the largest size the signature can take.
  if (!context || EVP_PKEY_sign(context.get(), nullptr, &length, digest.data(), digest.size()) != 1) {
    return "the key cannot sign";
  }
  std::string sig_der(length, '\0');
  unsigned char* out = reinterpret_cast<unsigned char*>(sig_der.data());
  if (EVP_PKEY_sign(context.get(), out, &length, digest.data(), digest.size()) != 1) return "signing failed";
  const unsigned char* p = out;
  // The second call left the real size in `length`. DER drops leading zeros and adds a zero byte
  // before a high bit, so P-256 signatures vary up to 72 bytes, and sig_der may be longer than
  // what was written.
  Owned<ECDSA_SIG> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(length)));
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  if (sig) ECDSA_SIG_get0(sig.get(), &r, &s);
  std::optional<std::string> der = public_der_of(key.get());
  // Padding keeps the width fixed: an r that fits in 31 bytes gets one leading zero byte, so that
  // s still starts at byte 32.
  if (!r || !s || !der || BN_bn2binpad(r, signature->data(), kScalarBytes) != kScalarBytes ||
      BN_bn2binpad(s, signature->data() + kScalarBytes, kScalarBytes) != kScalarBytes) {
    return "signing failed";
  }
  *public_der = std::move(*der);
  return {};
}

}  // namespace tessiver
