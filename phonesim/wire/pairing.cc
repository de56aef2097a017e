/*
 * Gives the simulated phone its pairing identity and trust store. A 2048-bit RSA key is made once
 * and kept as PEM in wire/device-key.pem. Trusted hosts are kept in wire/hosts.json, each with the
 * device certificate and a random escrow bag stored as hex. provision_pair_record builds a fresh
 * root CA and host key, signs host and device certificates with the root key, registers the new
 * host, and writes the whole set as an XML pair record in wire/pair-record.plist.
 */
#include "phonesim/wire/pairing.h"

#include <openssl/bn.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

#include "core/files.h"
#include "core/text.h"

namespace kelvarn::device::sim::wire {
namespace fs = std::filesystem;

namespace {

// These deleters let unique_ptr free OpenSSL objects on every path, including the throws in
// make_cert and load_private.
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Cert = std::unique_ptr<X509, CertFree>;

Key new_rsa_key() {
  EVP_PKEY* k = EVP_RSA_gen(2048);
  if (!k) throw std::runtime_error("making an RSA key failed");
  return Key(k);
}

// Takes ownership of the BIO: the text is copied out and the BIO freed, so callers must not touch
// it afterwards.
std::string bio_text(BIO* b) {
  char* data = nullptr;
  long len = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<std::size_t>(len));
  BIO_free(b);
  return out;
}

std::string private_pem(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  // Passing no cipher and no password writes the private key unencrypted.
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  return bio_text(b);
}

std::string cert_pem(X509* c) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, c);
  return bio_text(b);
}

Key load_private(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* k = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  if (!k) throw std::runtime_error("the phone's key in wire/device-key.pem is damaged");
  return Key(k);
}

// Certificates as the pairing hosts make them: version 3, ten years, SHA-256.
Cert make_cert(EVP_PKEY* subject_key, EVP_PKEY* signer_key, X509* issuer, bool ca) {
  X509* c = X509_new();
  // X.509 versions count from zero, so 2 means version 3.
  X509_set_version(c, 2);
  // Every certificate gets serial 1.
  ASN1_INTEGER_set(X509_get_serialNumber(c), 1);
  X509_gmtime_adj(X509_getm_notBefore(c), 0);
  // 60*60*24*365*10 = 315,360,000 seconds from now.
  X509_gmtime_adj(X509_getm_notAfter(c), 60L * 60 * 24 * 365 * 10);
  X509_set_pubkey(c, subject_key);
  // Without an issuer the certificate names itself as issuer, as a self-signed root does.
  X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer) : X509_get_subject_name(c));
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, issuer ? issuer : c, c, nullptr, nullptr, 0);
  X509_EXTENSION* bc = X509V3_EXT_conf_nid(nullptr, &v3, NID_basic_constraints, ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  // If the extension cannot be built, the certificate is signed without basic constraints.
  if (bc) {
    X509_add_ext(c, bc, -1);
    X509_EXTENSION_free(bc);
  }
  // The raw X509 is not yet owned by a Cert, so it is freed here before throwing.
  if (X509_sign(c, signer_key, EVP_sha256()) == 0) {
    X509_free(c);
    throw std::runtime_error("signing a certificate failed");
  }
  return Cert(c);
}

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n));
  return out;
}

std::string new_uuid() {
  // 16 random bytes give 32 uppercase hex digits, split 8-4-4-4-12, e.g.
  // 0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9.
  std::string h = to_hex(random_bytes(16));
  for (auto& c : h) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

void set_data(plist_t dict, const char* key, const std::string& bytes) {
  plist_dict_set_item(dict, key, plist_new_data(bytes.data(), bytes.size()));
}

}  // namespace

std::string device_private_key(const PhoneFolder& phone) {
  fs::path p = phone.dir() / "wire" / "device-key.pem";
  std::string pem;
  // The existence check and the key creation both run inside phone.locked, and the key is written
  // atomically. Every later call reads back the same PEM.
  phone.locked([&] {
    std::error_code ec;
    if (fs::is_regular_file(p, ec)) {
      pem = read_file(p);
      return;
    }
    Key k = new_rsa_key();
    pem = private_pem(k.get());
    fs::create_directories(p.parent_path());
    write_file_atomic(p, pem);
  });
  return pem;
}

std::string device_public_key(const PhoneFolder& phone) {
  Key k = load_private(device_private_key(phone));
  // The public half is re-encoded from the stored private key on each call, so it always matches
  // device-key.pem.
  OSSL_ENCODER_CTX* ectx = OSSL_ENCODER_CTX_new_for_pkey(k.get(), EVP_PKEY_PUBLIC_KEY, "PEM", "type-specific", nullptr);
  unsigned char* data = nullptr;
  size_t len = 0;
  bool ok = ectx && OSSL_ENCODER_to_data(ectx, &data, &len) == 1;
  OSSL_ENCODER_CTX_free(ectx);
  if (!ok) throw std::runtime_error("writing the phone's public key failed");
  std::string out(reinterpret_cast<char*>(data), len);
  OPENSSL_free(data);
  return out;
}

std::optional<TrustedHost> trusted_host(const PhoneFolder& phone, const std::string& host_id) {
  Json hosts = phone.read_json("wire/hosts.json");
  // An unknown host, or an entry that is not an object, counts as untrusted. A missing
  // device_certificate gives an empty string.
  if (!hosts.contains(host_id) || !hosts[host_id].is_object()) return std::nullopt;
  TrustedHost h;
  h.device_certificate = hosts[host_id].value("device_certificate", "");
  try {
    // Escrow-bag hex that will not decode makes the host untrusted rather than throwing.
    h.escrow_bag = from_hex(hosts[host_id].value("escrow_bag", ""));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return h;
}

std::string add_trusted_host(const PhoneFolder& phone, const std::string& host_id, const std::string& device_cert_pem) {
  // Each call makes a fresh 48-byte bag. Adding an existing host_id replaces its certificate and
  // bag.
  std::string bag = random_bytes(48);
  fs::create_directories(phone.dir() / "wire");
  phone.update_json("wire/hosts.json", [&](Json& hosts) {
    if (!hosts.is_object()) hosts = Json::object();
    hosts[host_id] = {{"device_certificate", device_cert_pem}, {"escrow_bag", to_hex(bag)}};
  });
  return bag;
}

void remove_trusted_host(const PhoneFolder& phone, const std::string& host_id) {
  fs::create_directories(phone.dir() / "wire");
  phone.update_json("wire/hosts.json", [&](Json& hosts) {
    // Erasing an absent id changes nothing.
    if (hosts.is_object()) hosts.erase(host_id);
  });
}

void provision_pair_record(const PhoneFolder& phone, const std::string& buid) {
  std::error_code ec;
  // Provisioning happens only for a trusted phone that has no hosts.json yet. Once any host has
  // been recorded, this returns at once.
  if (!phone.trusted() || fs::exists(phone.dir() / "wire" / "hosts.json", ec)) return;
  Key device = load_private(device_private_key(phone));
  Key root = new_rsa_key();
  Key host = new_rsa_key();
  // The root certificate signs itself; the host and device certificates are both signed by the
  // root key.
  Cert root_cert = make_cert(root.get(), root.get(), nullptr, true);
  Cert host_cert = make_cert(host.get(), root.get(), root_cert.get(), false);
  Cert device_cert = make_cert(device.get(), root.get(), root_cert.get(), false);
  std::string host_id = new_uuid();
  std::string device_pem = cert_pem(device_cert.get());
  std::string bag = add_trusted_host(phone, host_id, device_pem);

  Plist rec(plist_new_dict());
  set_data(rec.get(), "DeviceCertificate", device_pem);
  set_data(rec.get(), "HostCertificate", cert_pem(host_cert.get()));
  set_data(rec.get(), "HostPrivateKey", private_pem(host.get()));
  set_data(rec.get(), "RootCertificate", cert_pem(root_cert.get()));
  set_data(rec.get(), "RootPrivateKey", private_pem(root.get()));
  set_data(rec.get(), "EscrowBag", bag);
  plist_dict_set_item(rec.get(), "HostID", plist_new_string(host_id.c_str()));
  plist_dict_set_item(rec.get(), "SystemBUID", plist_new_string(buid.c_str()));
  std::string wifi = phone.lockdown().value("WiFiAddress", "");
  if (!wifi.empty()) plist_dict_set_item(rec.get(), "WiFiMACAddress", plist_new_string(wifi.c_str()));
  // The record is stored as XML plist text, which stored_pair_record later returns unchanged.
  store_pair_record(phone, plist_xml(rec.get()));
}

std::optional<std::string> stored_pair_record(const PhoneFolder& phone) {
  fs::path p = phone.dir() / "wire" / "pair-record.plist";
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return std::nullopt;
  return read_file(p);
}

void store_pair_record(const PhoneFolder& phone, const std::string& plist_bytes) {
  fs::create_directories(phone.dir() / "wire");
  write_file_atomic(phone.dir() / "wire" / "pair-record.plist", plist_bytes);
}

bool delete_pair_record(const PhoneFolder& phone) {
  std::error_code ec;
  // Errors go into ec, so this returns false both when no record existed and when removal failed.
  return fs::remove(phone.dir() / "wire" / "pair-record.plist", ec);
}

}  // namespace kelvarn::device::sim::wire
