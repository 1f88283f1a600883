/*
 * Fits thread names to the system limit and maps failed thread starts to IoError.
 */
#include "quarlen/common/named_thread.h"

#include <pthread.h>

#include <cerrno>

namespace zelkor::quarlen {

std::string_view thread_name_prefix(std::string_view name) {
  if (name.size() <= kMaxThreadNameBytes) return name;
  // name[n] is the first byte dropped. With 14 ASCII bytes and a two-byte character, name[15] is a
  // continuation byte, so the cut moves to 14.
  size_t n = kMaxThreadNameBytes;
  // Back off to the start of a UTF-8 sequence: continuation bytes are 10xxxxxx.
  while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
  return name.substr(0, n);
}

void set_current_thread_name(const std::string& name) {
  (void)::pthread_setname_np(::pthread_self(), std::string(thread_name_prefix(name)).c_str());
}

void set_thread_name(std::thread& thread, const std::string& name) {
  (void)::pthread_setname_np(thread.native_handle(), std::string(thread_name_prefix(name)).c_str());
}

std::string current_thread_name() {
  char buf[64] = {};
  if (::pthread_getname_np(::pthread_self(), buf, sizeof buf) != 0) return {};
  return buf;
}

IoError thread_start_error(const std::system_error& e) {
  int code = e.code().value();
  // Zero would give an error without text, so it becomes EAGAIN, pthread_create's code for lacking
  // resources.
  return IoError::from_errno(code != 0 ? code : EAGAIN);
}

}  // namespace zelkor::quarlen
