// Tag signing and checking with OpenSSL's libcrypto (the native build).
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "tools/packaging/base64_url.h"
#include "tools/packaging/tag_signature.h"

namespace packaging {

namespace {

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct MdContextFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Bio = std::unique_ptr<BIO, BioFree>;
using MdContext = std::unique_ptr<EVP_MD_CTX, MdContextFree>;

class OpenSslTagKey final : public TagSigningKey {
  public:
    explicit OpenSslTagKey(Pkey key) : key_(std::move(key)) {}

    std::size_t signature_text_size() const override {
        const auto bytes = static_cast<std::size_t>(EVP_PKEY_get_size(key_.get()));
        return (bytes * 8 + 5) / 6;  // unpadded base64url
    }

    Bytes PublicKeyDer() const override {
        const int size = i2d_PUBKEY(key_.get(), nullptr);
        if (size <= 0) {
            throw CommandError("OpenSSL cannot write the tag key's public key");
        }
        Bytes der(static_cast<std::size_t>(size));
        unsigned char* out = der.data();
        i2d_PUBKEY(key_.get(), &out);
        return der;
    }

    std::string PublicKeyPem() const override {
        const Bio bio(BIO_new(BIO_s_mem()));
        if (!bio || PEM_write_bio_PUBKEY(bio.get(), key_.get()) != 1) {
            throw CommandError("OpenSSL cannot write the tag key's public key");
        }
        char* data = nullptr;
        const long size = BIO_get_mem_data(bio.get(), &data);
        return std::string(data, static_cast<std::size_t>(size));
    }

    std::string Sign(std::string_view message) const override {
        const MdContext context(EVP_MD_CTX_new());
        std::size_t size = 0;
        if (!context ||
            EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key_.get()) != 1 ||
            EVP_DigestSign(context.get(), nullptr, &size,
                           reinterpret_cast<const unsigned char*>(message.data()),
                           message.size()) != 1) {
            throw CommandError("OpenSSL cannot sign the tag");
        }
        Bytes signature(size);
        if (EVP_DigestSign(context.get(), signature.data(), &size,
                           reinterpret_cast<const unsigned char*>(message.data()),
                           message.size()) != 1) {
            throw CommandError("OpenSSL cannot sign the tag");
        }
        signature.resize(size);
        return Base64UrlEncode(signature);
    }

  private:
    Pkey key_;
};

void RequireRsa(const EVP_PKEY* key, const std::string& what) {
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
        throw CommandError(what +
                           " is not an RSA key; tags are signed with RSA (PKCS#1 v1.5, "
                           "SHA-256)");
    }
    if (EVP_PKEY_get_bits(key) < kLeastTagKeyBits) {
        throw CommandError(what + " has " + std::to_string(EVP_PKEY_get_bits(key)) +
                           " bits; a tag key has " + std::to_string(kLeastTagKeyBits) +
                           " at least");
    }
}

}  // namespace

std::unique_ptr<const TagSigningKey> TagSigningKey::Load(const std::filesystem::path& pem_file) {
    constexpr std::uint64_t kMostKeyFileBytes = 64 * 1024;
    const std::uint64_t size = SizeOfFile(pem_file, "tag key");
    if (size > kMostKeyFileBytes) {
        throw CommandError("it is " + std::to_string(size) + " bytes; no PEM key is that long");
    }
    return FromPem(ReadWholeFile(pem_file, "tag key", size + 1));
}

std::unique_ptr<const TagSigningKey> TagSigningKey::FromPem(Bytes text) {
    const Bio bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    // No passphrase prompt: an encrypted key is refused, not asked for.
    Pkey key(bio ? PEM_read_bio_PrivateKey(
                       bio.get(), nullptr, [](char*, int, int, void*) { return 0; }, nullptr)
                 : nullptr);
    OPENSSL_cleanse(text.data(), text.size());
    if (!key) {
        throw CommandError(
            "it holds no unencrypted private key in PEM (-----BEGIN PRIVATE KEY----- or "
            "-----BEGIN RSA PRIVATE KEY-----)");
    }
    RequireRsa(key.get(), "it");
    return std::make_unique<const OpenSslTagKey>(std::move(key));
}

bool VerifyTagSignature(const Bytes& public_key_der, std::string_view message,
                        std::string_view signature_text) {
    const unsigned char* in = public_key_der.data();
    const Pkey key(d2i_PUBKEY(nullptr, &in, static_cast<long>(public_key_der.size())));
    if (!key || in != public_key_der.data() + public_key_der.size()) {
        throw CommandError("the public key is not DER SubjectPublicKeyInfo");
    }
    RequireRsa(key.get(), "the public key");
    const std::optional<Bytes> signature = Base64UrlDecode(signature_text);
    if (!signature) {
        return false;
    }
    const MdContext context(EVP_MD_CTX_new());
    if (!context ||
        EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) {
        throw CommandError("OpenSSL cannot check a signature");
    }
    return EVP_DigestVerify(context.get(), signature->data(), signature->size(),
                            reinterpret_cast<const unsigned char*>(message.data()),
                            message.size()) == 1;
}

}  // namespace packaging
