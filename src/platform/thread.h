// Starting a thread without exceptions: a host refusal is reported as false.
#pragma once

#include <functional>
#include <thread>

namespace imgbatch::platform {

bool tryStartThread(std::function<void()> body, std::thread& out);

}  // namespace imgbatch::platform
