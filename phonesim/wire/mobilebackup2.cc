#include "phonesim/wire/services.h"
namespace kelvarn::device::sim::wire {
void run_mobilebackup2(WireStream&, const PhoneFolder&) { throw WireError("com.apple.mobilebackup2 is not served yet"); }
}  // namespace kelvarn::device::sim::wire
