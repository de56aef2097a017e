// Naming the frames of a recorded throw: function, file and line from the executable's
// debug information through libdw; the module and offset when there is none.
#include "service/throw-trace.h"

#include <cxxabi.h>
#include <elfutils/libdwfl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <sstream>

#include "service/throw-record.h"

namespace kelvarn::service {
namespace {

std::string demangled(const char* name) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

struct DwflCloser {
  void operator()(Dwfl* d) const { dwfl_end(d); }
};

}  // namespace

void trace_throws(bool on) {
  throw_record.on = on;
  if (on) throw_record.count = 0;
}

std::string last_throw_trace() {
  const ThrowRecord rec = throw_record;
  if (rec.count <= 0) return {};

  static const Dwfl_Callbacks callbacks = {
      dwfl_linux_proc_find_elf, dwfl_standard_find_debuginfo, nullptr, nullptr};
  std::unique_ptr<Dwfl, DwflCloser> dwfl(dwfl_begin(&callbacks));
  if (dwfl) {
    dwfl_report_begin(dwfl.get());
    if (dwfl_linux_proc_report(dwfl.get(), getpid()) != 0) dwfl.reset();
    else dwfl_report_end(dwfl.get(), nullptr, nullptr);
  }

  std::ostringstream out;
  // Frame 0 is our own __cxa_throw; the throw site is the next one.
  for (int i = 1, n = 0; i < rec.count; ++i, ++n) {
    auto addr = reinterpret_cast<Dwarf_Addr>(rec.frames[static_cast<size_t>(i)]);
    // A return address points after the call; one byte back is inside it.
    Dwarf_Addr pc = addr - 1;
    out << "  #" << n << " ";
    Dwfl_Module* mod = dwfl ? dwfl_addrmodule(dwfl.get(), pc) : nullptr;
    const char* fn = mod ? dwfl_module_addrname(mod, pc) : nullptr;
    out << (fn ? demangled(fn) : std::string("??"));
    if (Dwfl_Line* line = mod ? dwfl_module_getsrc(mod, pc) : nullptr) {
      int lineno = 0;
      if (const char* file = dwfl_lineinfo(line, nullptr, &lineno, nullptr, nullptr, nullptr)) {
        out << " at " << file << ":" << lineno;
      }
    } else if (mod) {
      Dwarf_Addr start = 0;
      const char* name = dwfl_module_info(mod, nullptr, &start, nullptr, nullptr, nullptr, nullptr, nullptr);
      out << " in " << (name ? name : "?") << " +0x" << std::hex << (pc - start) << std::dec;
    }
    out << "\n";
  }
  return out.str();
}

}  // namespace kelvarn::service
