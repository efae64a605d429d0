// The CMS check through OpenSSL's libcrypto, as Linux distributions ship it.
#include <openssl/asn1.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <memory>
#include <string>

#include "cms.hpp"
#include "macho/signature_format.hpp"

namespace macho::detail {

namespace {

// Gives each OpenSSL type its own release call, so one deleter serves the unique_ptrs here. The
// certificate stack is freed together with its certificates, which suits CMS_get1_certs, whose
// result holds a reference to each.
struct Free {
    void operator()(CMS_ContentInfo* p) const { CMS_ContentInfo_free(p); }
    void operator()(STACK_OF(X509) * p) const { sk_X509_pop_free(p, X509_free); }
    void operator()(ASN1_OBJECT* p) const { ASN1_OBJECT_free(p); }
};

// The 1 makes OBJ_txt2obj accept dotted numbers only, not names, so OpenSSL need not have the
// identifier in its own table.
std::unique_ptr<ASN1_OBJECT, Free> object(const char* dotted) {
    return std::unique_ptr<ASN1_OBJECT, Free>(OBJ_txt2obj(dotted, 1));
}

// Apple's attributes and marks, by number.
constexpr const char* kCdHashesPlist = "1.2.840.113635.100.9.1";
constexpr const char* kCdHashesDigests = "1.2.840.113635.100.9.2";
constexpr const char* kDeveloperIdApplication = "1.2.840.113635.100.6.1.13";
constexpr const char* kTimeStampToken = "1.2.840.113549.1.9.16.2.14";

// Copies by length, because a hash may hold zero bytes that would end a C string. s must not be
// null.
std::string bytes_of(const ASN1_STRING* s) {
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                       static_cast<std::size_t>(ASN1_STRING_length(s)));
}

// The entry's bytes as the certificate holds them (a UTF8String or
// PrintableString in Apple's certificates); taken as they are, not through
// ASN1_STRING_to_UTF8, whose buffer OPENSSL_free would give back with this
// source file's name compiled into the tools.
std::string name_part(X509_NAME* name, int nid) {
    // The search starts before the first entry, so the first match is used when a name holds
    // several.
    const int at = X509_NAME_get_index_by_NID(name, nid, -1);
    if (at < 0) return "";
    return bytes_of(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at)));
}

// The <data> entries of the plist attribute, decoded: each directory's
// CDHash cut to 20 bytes.
bool plist_hashes(const std::string& plist, std::vector<std::string>& out) {
    std::size_t at = 0;
    while ((at = plist.find("<data>", at)) != std::string::npos) {
        const std::size_t end = plist.find("</data>", at);
        if (end == std::string::npos) return false;
        std::string text;
        // Base64 in a plist may be wrapped and indented; the blanks must go before the length is
        // tested for whole groups of four.
        for (char c : plist.substr(at + 6, end - at - 6))
            if (c != ' ' && c != '\n' && c != '\t' && c != '\r') text += c;
        if (text.size() % 4 != 0) return false;
        std::string bytes(text.size() / 4 * 3, '\0');
        const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(&bytes[0]),
                                      reinterpret_cast<const unsigned char*>(text.data()),
                                      static_cast<int>(text.size()));
        if (n < 0) return false;
        std::size_t size = static_cast<std::size_t>(n);
        // EVP_DecodeBlock counts padding as data. A 20-byte hash is 28 characters ending in one
        // '=': 21 bytes are decoded, and this loop takes one off.
        for (std::size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) --size;
        out.push_back(bytes.substr(0, size));
        at = end;
    }
    return true;
}

// One value of the digests attribute: SEQUENCE { OID, OCTET STRING }.
bool digest_entry(const ASN1_STRING* sequence, unsigned& hash_type, std::string& digest) {
    const unsigned char* p = ASN1_STRING_get0_data(sequence);
    long length = 0;
    int tag = 0, cls = 0;
    const long whole = ASN1_STRING_length(sequence);
    // An ASN1_TYPE of type SEQUENCE keeps its whole encoding, so the outer header is read first.
    // ASN1_get_object moves p to the contents and signals an error through bit 0x80.
    if ((ASN1_get_object(&p, &length, &tag, &cls, whole) & 0x80) || tag != V_ASN1_SEQUENCE) return false;
    const unsigned char* oid_at = p;
    ASN1_OBJECT* oid = d2i_ASN1_OBJECT(nullptr, &p, length);
    if (oid == nullptr) return false;
    const int nid = OBJ_obj2nid(oid);
    ASN1_OBJECT_free(oid);
    // What is left of the sequence after the OID bounds the next read. For SHA-256 the contents
    // are 45 bytes and the OID takes 11, which leaves 34: a 2-byte header and the 32-byte digest.
    const long rest = length - (p - oid_at);
    if ((ASN1_get_object(&p, &length, &tag, &cls, rest) & 0x80) || tag != V_ASN1_OCTET_STRING) return false;
    digest.assign(reinterpret_cast<const char*>(p), static_cast<std::size_t>(length));
    hash_type = nid == NID_sha1     ? signature::kHashSha1
                : nid == NID_sha256 ? signature::kHashSha256
                : nid == NID_sha384 ? signature::kHashSha384
                                    : 0;
    return true;
}

// Gives "" when the hash attributes fit the directories, otherwise a clause that check_cms puts
// after its own words. The attributes are only compared here; the signature over them is checked
// afterwards by check_cms.
std::string agility_problem(CMS_SignerInfo* si, const std::vector<DirectoryHash>& directories) {
    const auto plist_oid = object(kCdHashesPlist);
    const auto digests_oid = object(kCdHashesDigests);
    std::vector<std::string> want20, listed20;
    for (const DirectoryHash& d : directories) want20.push_back(d.cdhash.substr(0, 20));
    const int plist_at = CMS_signed_get_attr_by_OBJ(si, plist_oid.get(), -1);
    if (plist_at >= 0) {
        const ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(CMS_signed_get_attr(si, plist_at), 0);
        if (value == nullptr || value->type != V_ASN1_OCTET_STRING ||
            !plist_hashes(bytes_of(value->value.octet_string), listed20))
            return "its attribute " + std::string(kCdHashesPlist) + " is no list of code directory hashes";
        // Sorted so that order does not matter, while a hash listed twice must still be wanted
        // twice.
        std::sort(want20.begin(), want20.end());
        std::sort(listed20.begin(), listed20.end());
        if (want20 != listed20)
            return "its attribute " + std::string(kCdHashesPlist) + " names " +
                   std::to_string(listed20.size()) + " code directory hashes that are not the signature's " +
                   std::to_string(want20.size());
    } else if (directories.size() > 1) {
        // With a single directory the attribute may be absent, since the signed message digest
        // covers the primary directory by itself.
        return "it names none of the signature's " + std::to_string(directories.size()) +
               " code directories' hashes (attribute " + kCdHashesPlist + ")";
    }
    const int digests_at = CMS_signed_get_attr_by_OBJ(si, digests_oid.get(), -1);
    if (digests_at < 0) return "";
    X509_ATTRIBUTE* attribute = CMS_signed_get_attr(si, digests_at);
    std::size_t matched = 0;
    for (int i = 0; i < X509_ATTRIBUTE_count(attribute); ++i) {
        const ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(attribute, i);
        unsigned hash_type = 0;
        std::string digest;
        if (value == nullptr || value->type != V_ASN1_SEQUENCE ||
            !digest_entry(value->value.sequence, hash_type, digest))
            return "its attribute " + std::string(kCdHashesDigests) + " is no list of digests";
        // The attribute names an algorithm, and the truncated type is still SHA-256, so it is
        // mapped before the comparison. The digest is compared at full length here, not cut to 20
        // bytes.
        const bool known = std::any_of(directories.begin(), directories.end(), [&](const DirectoryHash& d) {
            const unsigned type =
                d.hash_type == signature::kHashSha256Truncated ? signature::kHashSha256 : d.hash_type;
            return type == hash_type && d.cdhash == digest;
        });
        if (!known)
            return "its attribute " + std::string(kCdHashesDigests) +
                   " holds a digest that is no code directory's of this signature";
        ++matched;
    }
    if (matched != directories.size())
        return "its attribute " + std::string(kCdHashesDigests) + " names " + std::to_string(matched) +
               " of the " + std::to_string(directories.size()) + " code directories";
    return "";
}

}  // namespace

// Goes from parsing to the signer, its certificate, the message digest, the hash attributes and
// last the signature; the first failure ends it. Digest and signature need each other: the digest
// ties the primary directory to the signed attributes, and the signature ties those attributes to
// the leaf's key.
Cms check_cms(std::string_view der, std::string_view primary, const std::vector<DirectoryHash>& directories) {
    Cms cms;
    // Works on the outer cms, so facts read before a failure, such as the leaf's name, are
    // returned along with the broken state.
    const auto broken = [&](std::string why) {
        cms.state = CmsState::kBroken;
        cms.problem = std::move(why);
        return cms;
    };
    // d2i_CMS_ContentInfo advances the pointer it is given, so it gets one of its own.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    const std::unique_ptr<CMS_ContentInfo, Free> info(
        d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size())));
    if (!info || OBJ_obj2nid(CMS_get0_type(info.get())) != NID_pkcs7_signed)
        return broken("the CMS blob is no CMS SignedData");
    STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(info.get());
    if (signers == nullptr || sk_CMS_SignerInfo_num(signers) < 1) return broken("the CMS names no signer");
    CMS_SignerInfo* si = sk_CMS_SignerInfo_value(signers, 0);
    const std::unique_ptr<STACK_OF(X509), Free> certs(CMS_get1_certs(info.get()));
    X509* leaf = nullptr;
    // certs can be null when the CMS carries no certificates. leaf is borrowed from the stack and
    // must not be freed separately.
    for (int i = 0; certs && i < sk_X509_num(certs.get()); ++i)
        if (CMS_SignerInfo_cert_cmp(si, sk_X509_value(certs.get(), i)) == 0)
            leaf = sk_X509_value(certs.get(), i);
    const auto stamp_oid = object(kTimeStampToken);
    // Read before a leaf is required, so it is reported even when the signer's certificate is
    // absent. Only the attribute's presence is tested, not the token in it.
    cms.secure_timestamp = CMS_unsigned_get_attr_by_OBJ(si, stamp_oid.get(), -1) >= 0;
    if (leaf == nullptr) return broken("the CMS holds no certificate of its signer");
    cms.has_leaf = true;
    cms.leaf_name = name_part(X509_get_subject_name(leaf), NID_commonName);
    cms.team = name_part(X509_get_subject_name(leaf), NID_organizationalUnitName);
    const auto marker = object(kDeveloperIdApplication);
    cms.developer_id_application = X509_get_ext_by_OBJ(leaf, marker.get(), -1) >= 0;
    // No null test is needed, as a leaf was found in certs. A certificate counts as the issuer
    // when it fits the leaf and its key verifies the leaf's signature; finding none does not break
    // the check.
    for (int i = 0; i < sk_X509_num(certs.get()); ++i) {
        X509* issuer = sk_X509_value(certs.get(), i);
        if (issuer != leaf && X509_check_issued(issuer, leaf) == X509_V_OK &&
            X509_verify(leaf, X509_get0_pubkey(issuer)) == 1)
            cms.leaf_issuer_found = true;
    }
    // The signed message digest over the primary code directory.
    X509_ALGOR* digest_algorithm = nullptr;
    CMS_SignerInfo_get0_algs(si, nullptr, nullptr, &digest_algorithm, nullptr);
    const ASN1_OBJECT* digest_oid = nullptr;
    X509_ALGOR_get0(&digest_oid, nullptr, nullptr, digest_algorithm);
    const EVP_MD* md = EVP_get_digestbyobj(digest_oid);
    // The -3 asks for exactly one such attribute with exactly one value; otherwise the result is
    // null.
    const ASN1_OCTET_STRING* signed_digest = static_cast<const ASN1_OCTET_STRING*>(
        CMS_signed_get0_data_by_OBJ(si, OBJ_nid2obj(NID_pkcs9_messageDigest), -3, V_ASN1_OCTET_STRING));
    if (md == nullptr || signed_digest == nullptr) return broken("the CMS signs no message digest");
    unsigned char computed[EVP_MAX_MD_SIZE];
    unsigned int computed_size = 0;
    if (EVP_Digest(primary.data(), primary.size(), computed, &computed_size, md, nullptr) != 1)
        return broken("the CMS's digest algorithm cannot be run");
    if (bytes_of(signed_digest) != std::string(reinterpret_cast<char*>(computed), computed_size))
        return broken(
            "the message digest the CMS signs is not the primary code directory's: the directory "
            "changed after signing");
    if (const std::string problem = agility_problem(si, directories); !problem.empty())
        return broken("the CMS is not bound to every code directory: " + problem);
    // CMS_SignerInfo_verify takes the key from the certificate attached to the signer, so the leaf
    // has to be attached first.
    CMS_SignerInfo_set1_signer_cert(si, leaf);
    if (CMS_SignerInfo_verify(si) != 1)
        return broken(
            "the CMS's signature over its signed attributes does not verify with the leaf certificate's "
            "key");
    cms.state = CmsState::kVerified;
    return cms;
}

}  // namespace macho::detail
