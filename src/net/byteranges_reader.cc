#include "net/byteranges_reader.h"

#include <algorithm>
#include <cctype>

namespace {

// Part headers are a few short lines; more is not a byte-range response.
constexpr size_t kMaxPartHead = 16u << 10;
// What may follow the closing delimiter before the server ends the body.
constexpr size_t kMaxEpilogue = 1u << 10;

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string trimmed(const std::string& text) {
  size_t begin = 0, end = text.size();
  while (begin < end && (text[begin] == ' ' || text[begin] == '\t')) ++begin;
  while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t')) --end;
  return text.substr(begin, end - begin);
}

bool parse_number(const std::string& text, uint64_t& value) {
  // Nineteen digits at most reach 9999999999999999999, which is below 2^64, so the sum cannot
  // overflow.
  if (text.empty() || text.size() > 19) return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + uint64_t(c - '0');
  }
  return true;
}

bool refuse(ByterangesReader& r, std::string why) {
  r.state = ByterangesReader::State::failed;
  r.error = std::move(why);
  return false;
}

// The Content-Range header among the part's header lines; empty when there is none.
std::string content_range_of(const std::string& head) {
  size_t begin = 0;
  while (begin <= head.size()) {
    size_t end = head.find("\r\n", begin);
    if (end == std::string::npos) end = head.size();
    const std::string line = head.substr(begin, end - begin);
    const size_t colon = line.find(':');
    if (colon != std::string::npos && lower(trimmed(line.substr(0, colon))) == "content-range")
      return trimmed(line.substr(colon + 1));
    begin = end + 2;
  }
  return std::string();
}

// Parses the delimiter and headers at the start of `pending`; false while more bytes are needed
// (or when the body was refused: see the state).
bool read_part_head(ByterangesReader& r, size_t& consumed) {
  const std::string& p = r.pending;
  // Only the first delimiter may come without the line break before it.
  size_t lead = 2;
  if (r.parts == 0) {
    if (p.size() < 2) return false;
    lead = p.compare(0, 2, "\r\n") == 0 ? 2 : 0;
  }
  const std::string delimiter = std::string("\r\n", lead) + "--" + r.boundary;
  const size_t n = std::min(p.size(), delimiter.size());
  if (p.compare(0, n, delimiter, 0, n) != 0)
    return refuse(r, "a part delimiter is not the boundary");
  if (p.size() < delimiter.size() + 2) return false;
  const std::string after = p.substr(delimiter.size(), 2);
  if (after == "--") {
    if (!ranges_not_received(*r.asked).empty())
      return refuse(r, "the response ends before every range");
    r.state = ByterangesReader::State::done;
    consumed = delimiter.size() + 2;
    return true;
  }
  if (after != "\r\n") return refuse(r, "a part delimiter is not the boundary");
  const size_t head_begin = delimiter.size() + 2;
  const size_t head_end = p.find("\r\n\r\n", head_begin);
  if (head_end == std::string::npos) {
    if (p.size() > kMaxPartHead) return refuse(r, "a part's headers do not end");
    return false;
  }
  ByteRange range;
  uint64_t total = 0;
  if (!parse_content_range(content_range_of(p.substr(head_begin, head_end - head_begin)), range,
                           total))
    return refuse(r, "a part has no usable Content-Range");
  if (!begin_part(*r.asked, range, total)) return refuse(r, r.asked->error);
  ++r.parts;
  r.state = ByterangesReader::State::data;
  consumed = head_end + 4;
  return true;
}

}  // namespace

std::string byteranges_boundary(const std::string& content_type) {
  const size_t semicolon = content_type.find(';');
  if (lower(trimmed(content_type.substr(0, semicolon))) != "multipart/byteranges") return "";
  size_t at = semicolon;
  while (at != std::string::npos) {
    const size_t next = content_type.find(';', at + 1);
    // When no semicolon follows, `next` is npos and the count becomes huge; substr cuts it at the
    // end of the string.
    const std::string param = trimmed(content_type.substr(at + 1, next - at - 1));
    const size_t eq = param.find('=');
    if (eq != std::string::npos && lower(trimmed(param.substr(0, eq))) == "boundary") {
      std::string value = trimmed(param.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
      if (value.empty() || value.size() > 70) return "";
      for (char c : value) {
        if (c == '\r' || c == '\n' || c == '"') return "";
      }
      return value;
    }
    at = next;
  }
  return "";
}

bool parse_content_range(const std::string& value, ByteRange& range, uint64_t& total) {
  if (value.compare(0, 6, "bytes ") != 0) return false;
  const size_t dash = value.find('-', 6);
  const size_t slash = value.find('/', 6);
  if (dash == std::string::npos || slash == std::string::npos || dash > slash) return false;
  uint64_t first = 0, last = 0;
  if (!parse_number(value.substr(6, dash - 6), first) ||
      !parse_number(value.substr(dash + 1, slash - dash - 1), last) ||
      !parse_number(value.substr(slash + 1), total) || last < first || last >= total)
    return false;
  // LAST is inclusive: "bytes 100-199/1000" gives offset 100, length 199 - 100 + 1 = 100 and total
  // 1000. As LAST is not below FIRST, a length is at least 1.
  range = ByteRange{first, last - first + 1};
  return true;
}

bool feed_byteranges(ByterangesReader& r, const char* data, size_t size) {
  using State = ByterangesReader::State;
  while (size > 0) {
    switch (r.state) {
      case State::failed:
        return false;
      case State::done:
        if (r.pending.size() + size > kMaxEpilogue)
          return refuse(r, "the response goes on after its closing delimiter");
        r.pending.append(data, size);
        return true;
      case State::data: {
        const size_t n = size_t(std::min<uint64_t>(part_left(*r.asked), size));
        if (!take_part_bytes(*r.asked, data, n)) {
          r.state = State::failed;
          return false;
        }
        data += n;
        size -= n;
        if (part_left(*r.asked) == 0) r.state = State::head;
        break;
      }
      case State::head: {
        const size_t before = r.pending.size();
        const size_t take = std::min(size, kMaxPartHead + 1);
        r.pending.append(data, take);
        size_t consumed = 0;
        if (!read_part_head(r, consumed)) {
          if (r.state == State::failed) return false;
          data += take;
          size -= take;
          break;
        }
        // Bytes after the headers belong to the part (or the epilogue): feed them again.
        const size_t used = consumed - before;
        r.pending.clear();
        data += used;
        size -= used;
        break;
      }
    }
  }
  return r.state != State::failed;
}

bool finish_byteranges(ByterangesReader& r) {
  if (r.state == ByterangesReader::State::failed) return false;
  if (r.state == ByterangesReader::State::done) return true;
  return refuse(r, "the response ends before its closing delimiter");
}
