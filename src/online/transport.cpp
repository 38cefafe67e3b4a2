// Loads the HTTP client library from the folder of the binary that holds this
// code: the path comes from the loader's own record of that binary, never from
// the working directory or the environment, so no outside input picks the
// code that runs.
#include "online/transport.hpp"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <climits>

#include "common/no_destructor.hpp"

namespace quillmar::online {
namespace {

// The absolute path of the file this code was loaded from.
Result<std::string, std::string> own_file() {
  Dl_info info{};
  link_map* map = nullptr;
  if (dladdr1(reinterpret_cast<void*>(&http_transport), &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) ==
          0 ||
      map == nullptr)
    return make_err(std::string("the module cannot tell which file it was loaded from"));
  if (map->l_name != nullptr && map->l_name[0] != '\0') {
    std::string path = map->l_name;
    if (path.front() != '/')
      return make_err("the module was loaded from a relative path (" + path + "), which names no one folder");
    return path;
  }
  // The main program (a test binary that links this code) has no name in the map.
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf)
    return make_err(std::string("the program cannot tell which file it was started from"));
  return std::string(buf, static_cast<std::size_t>(n));
}

Result<const TransportApi*, std::string> load() {
  auto file = own_file();
  if (!file) return make_err("the HTTP client could not be loaded: " + file.error());
  const std::string& own = file.value();
  const std::string path = own.substr(0, own.rfind('/') + 1) + std::string(kTransportFile);
  // Never unloaded: a call may still use it while the process exits.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return make_err("the HTTP client could not be loaded: " + std::string(why ? why : path));
  }
  auto entry = reinterpret_cast<QuillmarHttpTransportFn>(::dlsym(handle, kTransportEntry));
  if (entry == nullptr) return make_err("the HTTP client could not be loaded: " + path + " has no entry");
  const TransportApi* api = entry(kTransportAbi);
  if (api == nullptr || api->abi != kTransportAbi || api->layout != kTransportLayout || !api->read_url ||
      !api->transfer || !api->post_json)
    return make_err("the HTTP client could not be loaded: " + path +
                    " is of another build of this module, or libcurl did not start");
  return api;
}

}  // namespace

Result<const TransportApi*, std::string> http_transport() {
  // Loaded once, by the first call that needs it; never destroyed.
  static const NoDestructor<Result<const TransportApi*, std::string>> loaded(load());
  return *loaded;
}

}  // namespace quillmar::online
