#include "imageio/byte_reader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace imgbatch {
namespace {

// Every way of reading reports the end of the data by how much of the request was there: none
// is "EOF", some is "unexpected EOF"; a host failure passes through with its text and kind.
TEST(ByteReader, EndOfDataAndHostFaults) {
  using Op = std::function<Status(Reader&)>;
  struct Case {
    const char* name;
    size_t have;  // bytes in the source
    Op op;
  };
  auto readFull = [](size_t n) -> Op {
    return [n](Reader& r) {
      std::vector<uint8_t> buf(n);
      return r.readFull(buf.data(), n);
    };
  };
  const Op readByte = [](Reader& r) -> Status {
    auto b = r.readByte();
    if (!b) return std::unexpected(b.error());
    return {};
  };
  auto peek = [](size_t n) -> Op {
    return [n](Reader& r) -> Status {
      auto p = r.peek(n);
      if (!p) return std::unexpected(p.error());
      return {};
    };
  };
  auto skip = [](uint64_t n) -> Op { return [n](Reader& r) { return r.skip(n); }; };
  const Case cases[] = {
      {"readFull", 3, readFull(8)},
      {"readFull past the buffer", 5000, readFull(9000)},
      {"readFull beside the buffer", 10, readFull(20000)},
      {"readByte", 0, readByte},
      {"peek", 2, peek(4)},
      {"skip", 3, skip(10)},
      {"skip past the buffer", 7000, skip(9000)},
  };
  for (const Case& c : cases) {
    for (bool hostFault : {false, true}) {
      // The request comes after `consumed` bytes were read; then nothing or some of it is there.
      for (size_t consumed : {size_t{0}, size_t{1}}) {
        SCOPED_TRACE(std::string(c.name) + (hostFault ? " host" : "") + " after " +
                     std::to_string(consumed));
        for (bool some : {false, true}) {
          if (some && c.have == 0) continue;
          std::vector<uint8_t> data(consumed + (some ? c.have : 0), 0x5a);
          const Error hostError{"read in.png: input/output error", ErrorKind::Host};
          HeldSource src(data, hostFault ? &hostError : nullptr);
          Reader r(src);
          if (consumed != 0) {
            ASSERT_TRUE(r.readByte().has_value());
          }
          const Status s = c.op(r);
          ASSERT_FALSE(s.has_value()) << some;
          if (hostFault) {
            EXPECT_EQ(s.error().text, "read in.png: input/output error") << some;
            EXPECT_EQ(s.error().kind, ErrorKind::Host) << some;
            EXPECT_FALSE(isEndOfData(s.error()));
          } else {
            EXPECT_EQ(s.error().text, some ? "unexpected EOF" : "EOF") << some;
            EXPECT_EQ(s.error().kind, some ? ErrorKind::Truncated : ErrorKind::EndOfData) << some;
            EXPECT_TRUE(isEndOfData(s.error()));
          }
        }
      }
    }
  }
}

// Inside a stream that marks its own end, running out is "unexpected EOF" whether or not some of
// the read was there; every other fault keeps its text and kind.
TEST(ByteReader, TruncatedMapsOnlyTheEndOfData) {
  const Error host{"read a.gif: input/output error", ErrorKind::Host};
  const Error format{"gif: no color table"};
  const Error oom{"png: out of memory", ErrorKind::OutOfMemory};
  // A fault whose text reads like the end of data but is not one stays what it is.
  const Error lookalike{"EOF"};
  struct Case {
    Error in, want;
  } cases[] = {
      {kEof, kUnexpectedEof},
      {kUnexpectedEof, kUnexpectedEof},
      {host, host},
      {format, format},
      {oom, oom},
      {lookalike, lookalike},
  };
  for (const Case& c : cases) {
    const Error got = truncated(c.in);
    EXPECT_EQ(got.text, c.want.text) << c.in.text;
    EXPECT_EQ(got.kind, c.want.kind) << c.in.text;
  }
}

}  // namespace
}  // namespace imgbatch
