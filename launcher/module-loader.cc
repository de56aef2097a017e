/*
 * Opens a module from the resource folder with dlopen, looks up its entry symbol and calls it to
 * get the module's table. require_module takes the same path and turns a null result into an
 * exception.
 */
#include "launcher/module-loader.h"

#include <dlfcn.h>

#include <stdexcept>

#include "launcher/data-folder.h"

namespace kelvarn {

const void* open_module(const char* file, const char* entry, std::string& why) {
  const std::filesystem::path module = bundle_dir() / file;
  void* handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* error = ::dlerror();
    // dlerror can answer null, and the module path then serves as the reason.
    why = error ? error : module.string();
    return nullptr;
  }
  using Entry = const void* (*)();
  auto function = reinterpret_cast<Entry>(::dlsym(handle, entry));
  if (function == nullptr) {
    why = module.string() + " has no " + entry;
    return nullptr;
  }
  return function();
}

const void* require_module(const char* file, const char* entry, const std::string& what) {
  std::string why;
  const void* table = open_module(file, entry, why);
  if (table == nullptr) throw std::runtime_error(what + ": " + why);
  return table;
}

}  // namespace kelvarn
