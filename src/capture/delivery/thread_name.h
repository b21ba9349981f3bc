#pragma once
// Names the calling thread for process listings. Linux allows 15 bytes; a
// name that cannot be set is no error.

#include <pthread.h>

#include <string>

namespace capture::delivery {

inline void name_this_thread(const std::string& name) {
  ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
}

}  // namespace capture::delivery
