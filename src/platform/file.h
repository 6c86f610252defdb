// Files as the host opens them. Error texts have the form "<op> <path>: <host message>".
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/byte_sink.h"
#include "base/byte_source.h"
#include "base/error.h"

namespace imgbatch::platform {

// The host's message for an error code (errno on POSIX, GetLastError on Windows).
std::string hostMessage(uint32_t code);

// "<op> <path>: <host message>".
std::string fileErrorText(std::string_view op, std::string_view path, uint32_t code);

// "<op> <path>: not a regular file", for paths refused because of what they lead to.
std::string notRegularFileText(std::string_view op, std::string_view path);

// A file opened for reading; a ByteSource for the decoders. Opening never waits: a FIFO or pipe
// without a writer reads as empty, one with a writer gives what it writes, and a device
// (a terminal, a console, a serial line) is refused as not a regular file. A directory opens, and
// its reads fail.
class InputFile final : public ByteSource {
 public:
  static std::expected<InputFile, Error> open(const std::string& path);
  InputFile(InputFile&& o) noexcept;
  InputFile& operator=(InputFile&&) = delete;
  ~InputFile() override;
  std::expected<size_t, Error> read(uint8_t* dst, size_t n) override;
  // Closes the file; a failure is reported but callers may ignore it.
  Status close();

 private:
  InputFile(intptr_t h, std::string path) : handle_(h), path_(std::move(path)) {}
  intptr_t handle_;
  std::string path_;
};

// A file created (or truncated) for reading and writing; a ByteSink for the writers. A regular
// file can go back over what was written (position, rewrite); a device cannot. A FIFO or pipe is
// refused as not a regular file, without waiting for a reader.
class OutputFile final : public ByteSink {
 public:
  static std::expected<OutputFile, Error> create(const std::string& path);
  OutputFile(OutputFile&& o) noexcept;
  OutputFile& operator=(OutputFile&&) = delete;
  ~OutputFile() override;
  Status write(std::span<const uint8_t> bytes) override;
  std::optional<uint64_t> position() const override;
  // Failures read like those of write: "write <path>: <host message>".
  Status rewrite(uint64_t at, std::span<const uint8_t> bytes) override;
  Status close();

 private:
  OutputFile(intptr_t h, std::string path, bool seekable)
      : handle_(h), path_(std::move(path)), seekable_(seekable) {}
  intptr_t handle_;
  std::string path_;
  bool seekable_;
  uint64_t written_ = 0;  // bytes written since the file was created
};

}  // namespace imgbatch::platform
