// Writing entries of the service's error log.
#include "service/error-log.h"

#include <cxxabi.h>
#include <time.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include "service/throw-trace.h"

namespace kelvarn::service {
namespace {

// Serializes the append in log_route_error so entries from concurrent routes do not interleave; it
// is taken only after the entry text is built, so the formatting happens outside the lock.
std::mutex log_mutex;

std::string type_name_of_current() {
  // Reads the type of the exception being handled right now, which is why describe_chain calls
  // this from inside its catch blocks; outside any handler it is null and the text is "unknown
  // error".
  std::type_info* t = abi::__cxa_current_exception_type();
  if (!t) return "unknown error";
  int status = 0;
  // __cxa_demangle allocates its result with malloc, hence std::free as the deleter; a nonzero
  // status or a null result falls back to the raw name.
  std::unique_ptr<char, decltype(&std::free)> out(abi::__cxa_demangle(t->name(), nullptr, nullptr, &status),
                                                  &std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(t->name());
}

void describe_chain(std::exception_ptr error, std::ostringstream& out, int depth) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    // Depth 0 is the outer error with no prefix; each deeper line starts with "caused by ".
    out << (depth ? "caused by " : "") << type_name_of_current() << ": " << e.what() << "\n";
    try {
      // Throws the nested cause only when e also derives from std::nested_exception; the catch-all
      // then recurses with depth + 1 while depth < 10, so at most 11 lines are written (depths 0
      // to 10).
      std::rethrow_if_nested(e);
    } catch (...) {
      if (depth < 10) describe_chain(std::current_exception(), out, depth + 1);
    }
  } catch (...) {
    // A thrown value that is not a std::exception has no what(), so only its type name is written.
    out << (depth ? "caused by " : "") << type_name_of_current() << "\n";
  }
}

std::string now_stamp() {
  auto t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  tm local{};
  // localtime_r fills the caller's struct, so concurrent loggers do not share the static buffer
  // that localtime uses.
  localtime_r(&t, &local);
  char buf[32];
  // The stamp is 19 characters plus the terminator, well inside the 32-byte buffer.
  std::strftime(buf, sizeof buf, "%d/%m/%Y %H:%M:%S", &local);
  return buf;
}

}  // namespace

std::string describe_error(std::exception_ptr error) {
  std::ostringstream out;
  // A null exception_ptr cannot be rethrown, so a missing error yields only the trace part, or an
  // empty string.
  if (error) describe_chain(error, out, 0);
  std::string trace = last_throw_trace();
  if (!trace.empty()) out << "Thrown at:\n" << trace;
  return out.str();
}

void log_route_error(const std::filesystem::path& log_file, std::string_view method, std::string_view path,
                     const std::string& description) {
  try {
    std::error_code ec;
    // The error_code overload keeps a failure here from throwing; the open below then simply fails
    // and nothing is written.
    std::filesystem::create_directories(log_file.parent_path(), ec);
    std::string entry = "\n[" + now_stamp() + "] " + std::string(method) + " " + std::string(path) + "\n" + description;
    // Ensures the entry ends in a newline, so the next entry's leading "\n" leaves exactly one
    // empty line between entries.
    if (!entry.ends_with('\n')) entry += '\n';
    std::lock_guard lock(log_mutex);
    std::ofstream f(log_file, std::ios::app | std::ios::binary);
    f << entry;
  } catch (...) {
    // Nothing more is done about a log that cannot be written.
  }
}

}  // namespace kelvarn::service
