// SHA-1 through OpenSSL's EVP digest interface, which picks the processor's
// SHA instructions where there are any.
#include <openssl/evp.h>

#include <algorithm>
#include <memory>

#include "apply/fingerprint.h"

namespace tessiver {

namespace {

// EVP takes any length; pieces keep each call bounded all the same.
constexpr std::size_t kDefaultPiece = std::size_t{1} << 30;

struct ContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

}  // namespace

std::string sha1_hex(const Bytes& content) { return sha1_hex(content, kDefaultPiece); }

std::string sha1_hex(const Bytes& content, std::size_t piece_size) {
  std::unique_ptr<EVP_MD_CTX, ContextFree> context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha1(), nullptr) != 1) return {};
  piece_size = std::max<std::size_t>(piece_size, 1);
  for (std::size_t done = 0; done < content.size();) {
    const std::size_t piece = std::min(piece_size, content.size() - done);
    if (EVP_DigestUpdate(context.get(), content.data() + done, piece) != 1) return {};
    done += piece;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1) return {};
  return to_hex(digest, length);
}

}  // namespace tessiver
