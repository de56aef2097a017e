// The phone's side of pairing, kept in the phone folder under wire/:
//   wire/device-key.pem    the phone's own RSA key (its DevicePublicKey is the public half)
//   wire/hosts.json        HostID -> {"device_certificate": PEM, "escrow_bag": hex}: the
//                          hosts the phone trusts, with the certificate each host made
//                          for the phone (the phone's TLS certificate towards that host)
//   wire/pair-record.plist the host's pair record as a usbmux daemon keeps it
// A trusted phone seen for the first time gets a pair record made here, so tools find it
// paired as on a shop's computer that has paired before; Pair can still make a new one.
#pragma once

#include <optional>
#include <string>

#include "phonesim/phone-folder.h"
#include "phonesim/wire/wire-stream.h"

namespace kelvarn::device::sim::wire {

// The phone's private key (PEM), made on first use.
std::string device_private_key(const PhoneFolder& phone);
// The public half as libimobiledevice reads DevicePublicKey (PKCS#1 PEM).
std::string device_public_key(const PhoneFolder& phone);

struct TrustedHost {
  std::string device_certificate;  // PEM
  std::string escrow_bag;          // bytes
};
std::optional<TrustedHost> trusted_host(const PhoneFolder& phone, const std::string& host_id);
// Records a host the user trusted; returns its escrow bag.
std::string add_trusted_host(const PhoneFolder& phone, const std::string& host_id, const std::string& device_cert_pem);
void remove_trusted_host(const PhoneFolder& phone, const std::string& host_id);

// When the phone is trusted and has never been paired, makes root, host and device
// certificates, trusts the new host and stores its pair record (SystemBUID = `buid`).
void provision_pair_record(const PhoneFolder& phone, const std::string& buid);

// The stored host pair record (plist bytes), if any.
std::optional<std::string> stored_pair_record(const PhoneFolder& phone);
void store_pair_record(const PhoneFolder& phone, const std::string& plist_bytes);
bool delete_pair_record(const PhoneFolder& phone);

}  // namespace kelvarn::device::sim::wire
