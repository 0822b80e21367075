// SHA-1 through OpenSSL's EVP digest interface, which picks the processor's
// SHA instructions where there are any.
#include <openssl/evp.h>

#include "apply/fingerprint.h"

namespace tessiver {

struct Sha1::State {
  EVP_MD_CTX* context = nullptr;
  bool failed = false;
};

Sha1::Sha1() : state_(std::make_unique<State>()) {
  state_->context = EVP_MD_CTX_new();
  state_->failed = state_->context == nullptr || EVP_DigestInit_ex(state_->context, EVP_sha1(), nullptr) != 1;
}

Sha1::~Sha1() { EVP_MD_CTX_free(state_->context); }

void Sha1::update(const std::uint8_t* data, std::size_t size) {
  if (state_->failed || size == 0) return;
  state_->failed = EVP_DigestUpdate(state_->context, data, size) != 1;
}

std::string Sha1::finish_hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (state_->failed || EVP_DigestFinal_ex(state_->context, digest, &length) != 1) return {};
  state_->failed = true;
  return to_hex(digest, length);
}

}  // namespace tessiver
