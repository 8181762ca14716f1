#include "cli/server/proxy/gzip.h"

#include <algorithm>

#include <boost/beast/zlib/error.hpp>
#include <boost/beast/zlib/inflate_stream.hpp>
#include <boost/crc.hpp>

namespace morla::proxy {

namespace {

constexpr std::size_t kMaxHeader = 1 << 20;

std::uint32_t LittleEndian32(const std::string& s, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 3])) << 24;
}

}  // namespace

struct GzipDecoder::Inflater {
  boost::beast::zlib::inflate_stream stream;
  boost::crc_32_type crc;
};

GzipDecoder::GzipDecoder() : inflater_(std::make_unique<Inflater>()) {}
GzipDecoder::~GzipDecoder() = default;

void GzipDecoder::Feed(const void* data, std::size_t size) {
  in_ = static_cast<const unsigned char*>(data);
  in_size_ = size;
}

// Parses the member header collected in pending_; `complete` stays false
// while more bytes are needed.
Error GzipDecoder::ParseHeader(bool* complete) {
  *complete = false;
  const std::string& h = pending_;
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(h[i]); };
  if (h.size() >= 1 && byte(0) != 0x1f) return Error("gzip: invalid header");
  if (h.size() >= 2 && byte(1) != 0x8b) return Error("gzip: invalid header");
  if (h.size() >= 3 && byte(2) != 8) return Error("gzip: unsupported compression method");
  if (h.size() < 10) return Error();
  unsigned flags = byte(3);
  if (flags & 0xe0) return Error("gzip: invalid header flags");
  std::size_t at = 10;
  if (flags & 0x04) {  // FEXTRA
    if (h.size() < at + 2) return Error();
    std::size_t xlen = byte(at) | (byte(at + 1) << 8);
    at += 2 + xlen;
    if (h.size() < at) return Error();
  }
  for (unsigned bit : {0x08u, 0x10u}) {  // FNAME, FCOMMENT: zero-terminated
    if (flags & bit) {
      std::size_t zero = h.find('\0', at);
      if (zero == std::string::npos) return Error();
      at = zero + 1;
    }
  }
  if (flags & 0x02) {  // FHCRC
    at += 2;
    if (h.size() < at) return Error();
  }
  *complete = true;
  // Bytes past the header belong to the deflate data: give them back.
  std::size_t extra = h.size() - at;
  in_ -= extra;
  in_size_ += extra;
  pending_.clear();
  return Error();
}

Result<std::size_t> GzipDecoder::Read(void* out, std::size_t cap) {
  while (in_size_ > 0 || (state_ == State::kBody && output_pending_)) {
    switch (state_) {
      case State::kDone:
      case State::kHeader: {
        if (state_ == State::kDone) {
          state_ = State::kHeader;  // a further member follows
        }
        // Collect header bytes one parse at a time; headers are short.
        std::size_t take = std::min<std::size_t>(in_size_, 512);
        pending_.append(reinterpret_cast<const char*>(in_), take);
        in_ += take;
        in_size_ -= take;
        bool complete = false;
        Error err = ParseHeader(&complete);
        if (err) return {0, err};
        if (!complete) {
          if (pending_.size() > kMaxHeader) return {0, Error("gzip: header too long")};
          break;
        }
        inflater_->stream.reset(15);
        inflater_->crc.reset();
        size_ = 0;
        state_ = State::kBody;
        break;
      }
      case State::kBody: {
        if (cap == 0) return {0, Error()};
        boost::beast::zlib::z_params zs;
        zs.next_in = in_;
        zs.avail_in = in_size_;
        zs.next_out = out;
        zs.avail_out = cap;
        boost::system::error_code ec;
        inflater_->stream.write(zs, boost::beast::zlib::Flush::sync, ec);
        std::size_t used = in_size_ - zs.avail_in;
        std::size_t produced = cap - zs.avail_out;
        in_ += used;
        in_size_ = zs.avail_in;
        output_pending_ = zs.avail_out == 0;
        inflater_->crc.process_bytes(out, produced);
        size_ += static_cast<std::uint32_t>(produced);
        if (ec == boost::beast::zlib::error::end_of_stream) {
          output_pending_ = false;
          state_ = State::kTrailer;
          pending_.clear();
        } else if (ec && ec != boost::beast::zlib::error::need_buffers) {
          return {0, Error("gzip: " + ec.message())};
        }
        if (produced > 0) return {produced, Error()};
        if (used == 0 && state_ == State::kBody && in_size_ > 0) {
          return {0, Error("gzip: decoder made no progress")};
        }
        break;
      }
      case State::kTrailer: {
        std::size_t take = std::min<std::size_t>(in_size_, 8 - pending_.size());
        pending_.append(reinterpret_cast<const char*>(in_), take);
        in_ += take;
        in_size_ -= take;
        if (pending_.size() < 8) break;
        if (LittleEndian32(pending_, 0) != inflater_->crc.checksum() ||
            LittleEndian32(pending_, 4) != size_) {
          return {0, Error("gzip: invalid checksum")};
        }
        pending_.clear();
        any_member_ = true;
        state_ = State::kDone;
        break;
      }
    }
  }
  return {0, Error()};
}

Error GzipDecoder::Finish() const {
  if (state_ == State::kDone) return Error();
  if (state_ == State::kHeader && pending_.empty() && !any_member_) return Error();
  return Error("gzip: unexpected EOF");
}

}  // namespace morla::proxy
