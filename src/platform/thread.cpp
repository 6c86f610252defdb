#include "platform/thread.h"

#include <system_error>

namespace imgbatch::platform {

bool tryStartThread(std::function<void()> body, std::thread& out) {
  try {
    out = std::thread(std::move(body));
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace imgbatch::platform
