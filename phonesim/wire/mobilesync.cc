#include "phonesim/wire/services.h"
namespace kelvarn::device::sim::wire {
void run_mobilesync(WireStream&, const PhoneFolder&) { throw WireError("com.apple.mobilesync is not served yet"); }
}  // namespace kelvarn::device::sim::wire
