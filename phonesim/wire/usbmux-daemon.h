// A usbmux daemon for simulated phones: every phone folder under the phones folder in
// normal mode is one attached USB device, reached by libusbmuxd through
// USBMUXD_SOCKET_ADDRESS=UNIX:<socket>. Each client connection runs on its own thread;
// a bad one ends alone with a line in the log.
#pragma once

#include <filesystem>
#include <optional>

namespace kelvarn::device::sim::wire {

struct ServeOptions {
  std::filesystem::path phones;  // the phones folder (like KELVARN_SIM_PHONES)
  std::filesystem::path socket;  // the UNIX socket to listen on
  std::optional<std::filesystem::path> log;  // log file; standard error when not set
};

// Serves until SIGTERM or SIGINT; returns the exit code.
int serve(const ServeOptions& options);

}  // namespace kelvarn::device::sim::wire
