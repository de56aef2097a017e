// Which back-end the device tests reach their simulated phones through. The device-tool
// test programs run twice: on the direct simulated back-end (KELVARN_SIM_PHONES) and,
// with KELVARN_TEST_BACKEND=usb, on the real-phone back-end, libimobiledevice, talking
// over the wire to `kelvarn-sim serve`, a usbmux daemon that serves the same phone folders.
// Tests attach their phones only through these helpers, so one test list covers both.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace kelvarn::testing {

// True in the run on the USB back-end.
[[nodiscard]] bool usb_backend();

// The environment a Kelvarn child needs to reach the phones under `root`: the setting
// of the direct back-end, or (USB run) the socket of a daemon serving `root`, started on
// first use and stopped when the test program ends.
[[nodiscard]] std::map<std::string, std::optional<std::string>> phones_env(const std::filesystem::path& root);

// The daemon looks at the phones folder a few times a second, as a hot-plug would be
// noticed: after a test changes its phones it waits this long (USB run only) before the
// next call, so the phone it talks to is the one it just wrote.
void settle_phones();

// The same for calls inside the test program: sets the variables for the object's life.
class AttachedPhones {
 public:
  explicit AttachedPhones(const std::filesystem::path& root);
  ~AttachedPhones();
  AttachedPhones(const AttachedPhones&) = delete;
  AttachedPhones& operator=(const AttachedPhones&) = delete;

 private:
  std::map<std::string, std::optional<std::string>> old_;
};

}  // namespace kelvarn::testing

// Skips a test that only the direct back-end can run (say why).
#define KELVARN_SKIP_ON_USB(reason)                                  \
  do {                                                               \
    if (::kelvarn::testing::usb_backend()) GTEST_SKIP() << (reason); \
  } while (0)
