/*
 * Builds gzip data in memory for tests by wrapping Beast's raw deflate output in a fixed header
 * and a trailer with the checksum and length of the input.
 */
#pragma once

// Helpers shared by the workflow proxy tests.

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/beast/zlib/deflate_stream.hpp>
#include <boost/crc.hpp>

namespace morla::proxy::testing {

// One gzip member holding `data`.
inline std::string GzipForTest(std::string_view data) {
  namespace zlib = boost::beast::zlib;
  zlib::deflate_stream ds;
  ds.reset(6, 15, 8, zlib::Strategy::normal);
  std::string deflated(ds.upper_bound(data.size()) + 64, '\0');
  zlib::z_params zs;
  zs.next_in = data.data();
  zs.avail_in = data.size();
  zs.next_out = deflated.data();
  zs.avail_out = deflated.size();
  boost::system::error_code ec;
  ds.write(zs, zlib::Flush::finish, ec);
  // avail_out is the space left over, so this cuts the buffer to the bytes written.
  deflated.resize(deflated.size() - zs.avail_out);

  boost::crc_32_type crc;
  crc.process_bytes(data.data(), data.size());
  auto le32 = [](std::uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((v >> (8 * i)) & 0xff);
    return s;
  };
  // The explicit length is needed because the literal holds zero bytes; without it the string
  // would end after three.
  std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);
  out += deflated;
  out += le32(crc.checksum());
  out += le32(static_cast<std::uint32_t>(data.size()));
  return out;
}

}  // namespace morla::proxy::testing
