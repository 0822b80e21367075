// Digests and signatures through OpenSSL's EVP interface, which picks the
// processor's SHA instructions where there are any. OpenSSL writes and reads
// ECDSA signatures as DER; ECDSA_SIG turns them into the fixed r and s.
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>

#include "crypto/digest.h"
#include "crypto/ecdsa.h"

namespace tessiver {

namespace {

// The length of r and of s for P-256. A signature holds r in bytes 0 to 31 and s in bytes 32 to
// 63.
constexpr std::size_t kScalarBytes = 32;

// One deleter for all the OpenSSL types here: overload resolution on the pointer picks the
// matching free function, so Owned<T> needs an overload for its T.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, Free>;

// Takes null as "no", so callers can pass a failed parse straight in. Being an EC key is not
// enough, since other curves are EC too; "prime256v1" is OpenSSL's name for P-256.
bool is_p256(EVP_PKEY* key) {
  char group[32];
  std::size_t length = 0;
  return key != nullptr && EVP_PKEY_is_a(key, "EC") &&
         EVP_PKEY_get_group_name(key, group, sizeof group, &length) == 1 &&
         std::string_view(group, length) == "prime256v1";
}

// The BIO reads from `text` without copying it, so the text has to outlive the BIO.
Owned<BIO> reader_of(std::string_view text) {
  return Owned<BIO>(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

bool public_der_of(EVP_PKEY* key, std::string* bytes) {
  // Starting from null makes i2d_PUBKEY allocate the buffer, which is then ours to free. `bytes`
  // changes only on success.
  unsigned char* der = nullptr;
  const int length = i2d_PUBKEY(key, &der);
  if (length <= 0) return false;
  bytes->assign(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length));
  OPENSSL_free(der);
  return true;
}

std::string text_of(BIO* bio) {
  char* data = nullptr;
  // `data` points into the BIO's own memory, so the text is copied out while the BIO is still
  // alive.
  const long length = BIO_get_mem_data(bio, &data);
  return length > 0 ? std::string(data, static_cast<std::size_t>(length)) : std::string();
}

// A context for one signing or verifying operation over a SHA-256 digest.
Owned<EVP_PKEY_CTX> digest_context(EVP_PKEY* key, bool sign) {
  Owned<EVP_PKEY_CTX> context(EVP_PKEY_CTX_new(key, nullptr));
  // The init call chooses the operation and has to come before the digest type is set. Nothing is
  // hashed through this context: callers hand over a finished 32-byte digest, and SHA-256 only
  // tells OpenSSL what it is.
  if (!context || (sign ? EVP_PKEY_sign_init(context.get()) : EVP_PKEY_verify_init(context.get())) != 1 ||
      EVP_PKEY_CTX_set_signature_md(context.get(), EVP_sha256()) != 1) {
    return nullptr;
  }
  return context;
}

}  // namespace

struct Hash::State {
  EVP_MD_CTX* context = nullptr;
  // Once set, update() does nothing and finish() reports the failure.
  bool failed = false;
};

// A constructor has no status to return, so a failed allocation or init is kept in `failed` for
// finish().
Hash::Hash(HashAlgorithm algorithm) : state_(std::make_unique<State>()) {
  state_->context = EVP_MD_CTX_new();
  const EVP_MD* md = algorithm == HashAlgorithm::sha1 ? EVP_sha1() : EVP_sha256();
  state_->failed = state_->context == nullptr || EVP_DigestInit_ex(state_->context, md, nullptr) != 1;
}

// EVP_MD_CTX_free accepts null, so this also holds after a failed allocation.
Hash::~Hash() { EVP_MD_CTX_free(state_->context); }

void Hash::update(const std::uint8_t* data, std::size_t size) {
  if (state_->failed || size == 0) return;
  state_->failed = EVP_DigestUpdate(state_->context, data, size) != 1;
}

Status Hash::finish(std::span<std::uint8_t> digest) {
  // EVP_DigestFinal_ex writes the full digest whatever the caller's span holds, so it goes into a
  // buffer large enough for any algorithm and is copied only when the lengths agree.
  unsigned char made[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  const bool good =
      !state_->failed && EVP_DigestFinal_ex(state_->context, made, &length) == 1 && length == digest.size();
  // Set on success too: the context is used up, so a second finish() fails instead of reading it
  // again.
  state_->failed = true;
  if (!good) return Status::failed("the digest could not be made");
  std::copy_n(made, length, digest.begin());
  return {};
}

// The DER is encoded from the parsed key, not copied from the PEM, so line breaks in the text do
// not alter the key id made from it.
Status p256_key_from_pem(std::string_view pem_block, std::string* der) {
  Owned<BIO> bio = reader_of(pem_block);
  Owned<EVP_PKEY> key(bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!is_p256(key.get())) return Status::failed("not an ECDSA P-256 public key");
  if (!public_der_of(key.get(), der)) return Status::failed("the public key could not be encoded");
  return {};
}

bool verify_p256(const std::string& der, const Sha256Digest& digest, const P256Signature& signature) {
  // d2i_PUBKEY moves the pointer it is given, hence a local one.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  Owned<EVP_PKEY> key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
  if (!is_p256(key.get())) return false;
  Owned<ECDSA_SIG> sig(ECDSA_SIG_new());
  Owned<BIGNUM> r(BN_bin2bn(signature.data(), kScalarBytes, nullptr));
  Owned<BIGNUM> s(BN_bin2bn(signature.data() + kScalarBytes, kScalarBytes, nullptr));
  // sig takes r and s; set0 fails only on a null one, checked before.
  if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r.release(), s.release()) != 1) return false;
  unsigned char* sig_der = nullptr;
  // EVP_PKEY_verify wants DER, so the fixed r and s are encoded first. It returns 1 for a match, 0
  // for a mismatch and a negative value for an error; only 1 counts as good.
  const int sig_length = i2d_ECDSA_SIG(sig.get(), &sig_der);
  if (sig_length <= 0) return false;
  Owned<EVP_PKEY_CTX> context = digest_context(key.get(), false);
  const bool good = context && EVP_PKEY_verify(context.get(), sig_der, static_cast<std::size_t>(sig_length),
                                               digest.data(), digest.size()) == 1;
  OPENSSL_free(sig_der);
  return good;
}

// True because generate_p256_key and sign_p256 work here; the CNG build answers false.
bool can_sign() { return true; }

Status generate_p256_key(KeyPair* pair) {
  Owned<EVP_PKEY_CTX> context(EVP_PKEY_CTX_new_id(EVP_PKEY_EC, nullptr));
  EVP_PKEY* made = nullptr;
  // The order matters: init selects key generation, then the curve is set, then the key is made.
  if (!context || EVP_PKEY_keygen_init(context.get()) != 1 ||
      EVP_PKEY_CTX_set_ec_paramgen_curve_nid(context.get(), NID_X9_62_prime256v1) != 1 ||
      EVP_PKEY_keygen(context.get(), &made) != 1) {
    return Status::failed("the provider made no P-256 key");
  }
  Owned<EVP_PKEY> key(made);
  Owned<BIO> private_text(BIO_new(BIO_s_mem()));
  Owned<BIO> public_text(BIO_new(BIO_s_mem()));
  // The null cipher writes the private key as unencrypted PEM.
  if (!private_text || !public_text ||
      PEM_write_bio_PrivateKey(private_text.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
      PEM_write_bio_PUBKEY(public_text.get(), key.get()) != 1) {
    return Status::failed("the new key could not be written as PEM");
  }
  pair->private_pem = text_of(private_text.get());
  pair->public_pem = text_of(public_text.get());
  if (pair->private_pem.empty() || pair->public_pem.empty()) {
    return Status::failed("the new key could not be written as PEM");
  }
  return {};
}

Status sign_p256(std::string_view private_pem, const Sha256Digest& digest, P256Signature* signature,
                 PublicKey* signer) {
  Owned<BIO> bio = reader_of(private_pem);
  Owned<EVP_PKEY> key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key) return Status::failed("not a PEM private key");
  if (!is_p256(key.get())) return Status::failed("not an ECDSA P-256 key");
  Owned<EVP_PKEY_CTX> context = digest_context(key.get(), true);
  std::size_t length = 0;
  // With a null output this only asks for the largest possible length. DER signatures vary in
  // size: for P-256 the bound is 72 bytes, and the second call sets `length` to what it really
  // wrote.
  if (!context || EVP_PKEY_sign(context.get(), nullptr, &length, digest.data(), digest.size()) != 1) {
    return Status::failed("the key cannot sign");
  }
  std::string sig_der(length, '\0');
  unsigned char* out = reinterpret_cast<unsigned char*>(sig_der.data());
  if (EVP_PKEY_sign(context.get(), out, &length, digest.data(), digest.size()) != 1) {
    return Status::failed("signing failed");
  }
  const unsigned char* p = out;
  // Reads `length` bytes, not sig_der.size(), which may be larger.
  Owned<ECDSA_SIG> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(length)));
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  // r and s still belong to `sig` and are not freed here. They stay null when the parse failed,
  // which the next check catches.
  if (sig) ECDSA_SIG_get0(sig.get(), &r, &s);
  std::string der;
  // BN_bn2binpad pads with zeros on the left: an r of 31 significant bytes is stored as one zero
  // byte and those 31, so s still starts at byte 32.
  if (!r || !s || !public_der_of(key.get(), &der) ||
      BN_bn2binpad(r, signature->data(), kScalarBytes) != kScalarBytes ||
      BN_bn2binpad(s, signature->data() + kScalarBytes, kScalarBytes) != kScalarBytes) {
    return Status::failed("signing failed");
  }
  // The signer's id comes from the public half of the signing key, by the same hash as for keys
  // read from PEM.
  return public_key_of(std::move(der), signer);
}

}  // namespace tessiver
