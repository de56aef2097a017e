// kelvarn-net.so: libcurl and libarchive behind one table (see net-functions.h).
#include "launcher/net-functions.h"

namespace {

const kelvarn::net::Functions TABLE = {
#define KELVARN_NET_ADDRESS(ret, name, params, args) &::name,
    KELVARN_NET_FUNCTIONS(KELVARN_NET_ADDRESS)
#undef KELVARN_NET_ADDRESS
    &::curl_easy_setopt,
    &::curl_easy_getinfo,
    &::archive_set_error,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const kelvarn::net::Functions* kelvarn_net_functions() {
  return &TABLE;
}
