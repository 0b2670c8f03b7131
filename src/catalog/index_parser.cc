#include "catalog/index_parser.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/sha256.h"
#include "catalog/id_set.h"
#include "store/state_paths.h"

using nlohmann::json;

namespace {

enum class TopKey { other, images, latest_release, expires };
enum class Field { other, id, channel, label, version, url, sha256, size, zsync };

Field field_named(const std::string& key) {
  static const std::pair<const char*, Field> kFields[] = {
      {"id", Field::id},           {"channel", Field::channel}, {"label", Field::label},
      {"version", Field::version}, {"url", Field::url},         {"sha256", Field::sha256},
      {"size", Field::size},       {"zsync", Field::zsync}};
  for (const auto& f : kFields) {
    if (key == f.first) return f.second;
  }
  return Field::other;
}

std::string* string_field(IndexEntry& entry, Field field) {
  switch (field) {
    case Field::id:
      return &entry.id;
    case Field::channel:
      return &entry.channel;
    case Field::label:
      return &entry.label;
    case Field::version:
      return &entry.version;
    case Field::url:
      return &entry.url;
    case Field::sha256:
      return &entry.sha256;
    case Field::zsync:
      return &entry.zsync;
    default:
      return nullptr;
  }
}

// Heap bytes a string holds beyond the record itself (short strings live inside it).
uint64_t heap_bytes(const std::string& s) { return s.size() < 16 ? 0 : s.size() + 1; }

// Keeps only image entries and "latest_release" as the document streams by, so memory follows
// what is kept, never the document's nesting or element count. A repeated key counts by its
// last value, as in a parsed document.
struct IndexSax {
  int64_t depth = 0;  // open containers
  bool top_is_object = false;
  bool images_array = false;
  bool in_images = false;
  bool in_element = false;
  bool too_large = false;
  TopKey top_key = TopKey::other;
  Field field = Field::other;
  IndexEntry element;
  std::vector<IndexEntry> images;
  IdSet accepted;  // views of the ids in `images`
  std::string latest_release;
  std::string expires;
  bool has_expires = false;
  uint64_t built = 0;

  void restart_images(bool is_array) {
    images_array = is_array;
    images.clear();
    reserve_ids(accepted, images.capacity());
    built = 0;
  }

  // A value that is not a string or an unsigned integer, or a container; `text` is how an
  // "expires" of that value is shown.
  bool other_value(std::string text = "a value") {
    if (depth == 0) return false;
    if (depth == 1 && top_key == TopKey::images) restart_images(false);
    if (depth == 1 && top_key == TopKey::latest_release) latest_release.clear();
    // Kept as written, so that an expiry that is not a time is refused rather than ignored.
    if (depth == 1 && top_key == TopKey::expires) {
      expires = std::move(text);
      has_expires = true;
    }
    if (depth == 3 && in_element) {
      if (std::string* s = string_field(element, field)) s->clear();
      if (field == Field::size) element.size = 0;
    }
    return true;
  }

  bool finish_element() {
    in_element = false;
    IndexEntry& e = element;
    if (!is_valid_image_id(e.id) || is_reserved_image_id(e.id) || e.url.empty()) return true;
    if (contains_id(accepted, e.id)) return true;
    if (e.label.empty()) e.label = e.id;
    const std::string digest = lowercase_digest(e.sha256);
    if (!digest.empty()) e.sha256 = digest;
    // The entry, its strings and its place in the duplicate set.
    built += sizeof(IndexEntry) + 64 + heap_bytes(e.channel) + heap_bytes(e.label) +
             heap_bytes(e.version) + heap_bytes(e.url) + heap_bytes(e.sha256) + heap_bytes(e.zsync);
    if (built > kIndexEntriesLimit) {
      too_large = true;
      return false;
    }
    keep(std::move(e));
    return true;
  }

  void keep(IndexEntry&& e) {
    const size_t capacity = images.capacity();
    images.push_back(std::move(e));
    if (images.capacity() == capacity) {
      insert_id(accepted, images.back().id);
      return;
    }
    // Short ids moved with their entries, so the table is built again over the new places.
    reserve_ids(accepted, images.capacity());
    for (const IndexEntry& kept : images) insert_id(accepted, kept.id);
  }

  bool null() { return other_value("null"); }
  bool boolean(bool value) { return other_value(value ? "true" : "false"); }
  bool number_integer(json::number_integer_t value) { return other_value(std::to_string(value)); }
  bool number_float(json::number_float_t, const json::string_t& text) { return other_value(text); }
  bool binary(json::binary_t&) { return other_value(); }

  bool number_unsigned(json::number_unsigned_t value) {
    if (depth == 3 && in_element && field == Field::size) {
      element.size = value;
      return true;
    }
    return other_value(std::to_string(value));
  }

  bool string(json::string_t& value) {
    if (depth == 1 && top_key == TopKey::latest_release) {
      latest_release = std::move(value);
      return true;
    }
    if (depth == 1 && top_key == TopKey::expires) {
      expires = std::move(value);
      has_expires = true;
      return true;
    }
    if (depth == 3 && in_element) {
      if (std::string* s = string_field(element, field)) {
        *s = std::move(value);
        return true;
      }
    }
    return other_value();
  }

  bool key(json::string_t& name) {
    if (depth == 1) {
      top_key = name == "images"           ? TopKey::images
                : name == "latest_release" ? TopKey::latest_release
                : name == "expires"        ? TopKey::expires
                                           : TopKey::other;
    } else if (depth == 3 && in_element) {
      field = field_named(name);
    }
    return true;
  }

  bool start_object(std::size_t) {
    if (depth == 0) {
      top_is_object = true;
    } else if (depth == 2 && in_images) {
      element = IndexEntry();
      in_element = true;
    } else {
      other_value("an object");
    }
    ++depth;
    return true;
  }

  bool end_object() {
    --depth;
    if (depth == 2 && in_element) return finish_element();
    return true;
  }

  bool start_array(std::size_t) {
    if (depth == 0) return false;
    if (depth == 1 && top_key == TopKey::images) {
      restart_images(true);
      in_images = true;
    } else if (depth != 2) {
      other_value("an array");
    }
    ++depth;
    return true;
  }

  bool end_array() {
    --depth;
    if (depth == 1) in_images = false;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }
};

// The JSON lexer keeps every byte since the last string or number it began, so a long stretch
// of brackets or one huge string would cost its length again; real indexes have neither.
constexpr size_t kTokenLimit = size_t{1} << 20;
constexpr size_t kReadPiece = size_t{64} << 10;

// Follows the document piece by piece for what would take too much memory: an overlong token.
struct TokenWatch {
  size_t since = 0;  // bytes since a string or number began
  bool in_string = false;
  bool escaped = false;

  // Inside a string, the bytes up to its next quote or backslash change nothing but the count,
  // so they are passed over at once while the count stays within the limit.
  size_t skip_plain_string_bytes(const char* piece, size_t i, size_t size) {
    const size_t room = kTokenLimit - std::min(since, kTokenLimit);
    size_t end = i;
    const size_t stop = std::min(size, i + room);
    while (end < stop && piece[end] != '"' && piece[end] != '\\') ++end;
    since += end - i;
    return end;
  }

  // The length of the prefix of `piece` that is fine; shorter than `size` when a token runs
  // over the limit.
  size_t scan(const char* piece, size_t size) {
    for (size_t i = 0; i < size; ++i) {
      if (in_string && !escaped) i = skip_plain_string_bytes(piece, i, size);
      if (i == size) return size;
      const char c = piece[i];
      if (++since > kTokenLimit) return i;
      if (in_string) {
        if (escaped) {
          escaped = false;
        } else if (c == '\\') {
          escaped = true;
        } else if (c == '"') {
          in_string = false;
        }
      } else if (c == '"') {
        in_string = true;
        since = 0;
      } else if (c == '-' || (c >= '0' && c <= '9')) {
        since = 0;
      }
    }
    return size;
  }
};

// The document's bytes for the parser, from memory or read from a file in pieces, each piece
// watched before the parser sees it: more than the size limit, or an overlong token, ends it.
struct PieceReader {
  int fd = -1;
  std::unique_ptr<char[]> buffer;
  const char* pos = nullptr;
  const char* end = nullptr;
  uint64_t total = 0;
  TokenWatch watch;
  bool too_large = false;
  bool read_failed = false;

  // Makes `pos` to `end` the watched part of a piece of `size` bytes at `data`.
  void take(const char* data, size_t size) {
    const size_t fine = watch.scan(data, size);
    if (fine < size) too_large = true;
    pos = data;
    end = data + fine;
  }

  bool refill() {
    if (fd < 0 || too_large || read_failed) return false;
    while (true) {
      const ssize_t n = ::read(fd, buffer.get(), kReadPiece);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) read_failed = true;
      if (n <= 0) return false;
      total += static_cast<uint64_t>(n);
      if (total > kIndexSizeLimit) {
        too_large = true;
        return false;
      }
      take(buffer.get(), static_cast<size_t>(n));
      if (pos != end) return true;
      if (too_large) return false;
    }
  }
};

// An input iterator over a PieceReader, the shape nlohmann-json's iterator input takes. It is
// only ever compared with the end, the default one, and holds the current piece itself, so that
// a step costs what a plain pointer's does.
class PieceIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  PieceIterator() = default;
  explicit PieceIterator(PieceReader* reader)
      : reader_(reader), pos_(reader->pos), end_(reader->end) {}
  reference operator*() const { return *pos_; }
  PieceIterator& operator++() {
    ++pos_;
    return *this;
  }
  bool operator!=(const PieceIterator&) const { return pos_ != end_ || next_piece(); }
  bool operator==(const PieceIterator& end) const { return !(*this != end); }

 private:
  bool next_piece() const {
    if (reader_ == nullptr || !reader_->refill()) return false;
    pos_ = reader_->pos;
    end_ = reader_->end;
    return true;
  }

  PieceReader* reader_ = nullptr;
  mutable const char* pos_ = nullptr;
  mutable const char* end_ = nullptr;
};

bool parse_pieces(PieceReader& reader, ImageIndex& index, std::string& error) {
  IndexSax sax;
  bool parsed = false;
  // Running out of memory is a refused index, never an abort.
  try {
    parsed = json::sax_parse(PieceIterator(&reader), PieceIterator(), &sax,
                             json::input_format_t::json, true, false);
  } catch (const std::bad_alloc&) {
    error = "not enough memory for the index";
    return false;
  }
  if (reader.too_large || sax.too_large) {
    error = "index is too large";
    return false;
  }
  if (reader.read_failed) {
    error = "cannot read the index";
    return false;
  }
  if (!parsed || !sax.top_is_object) {
    error = "index is not valid JSON";
    return false;
  }
  if (!sax.images_array) {
    error = "index has no image list";
    return false;
  }
  ImageIndex result;
  result.images = std::move(sax.images);
  if (contains_id(sax.accepted, sax.latest_release))
    result.latest_release = std::move(sax.latest_release);
  result.expires = std::move(sax.expires);
  result.has_expires = sax.has_expires;
  index = std::move(result);
  return true;
}

}  // namespace

bool parse_index(const std::string& text, ImageIndex& index, std::string& error) {
  if (text.size() > kIndexSizeLimit) {
    error = "index is too large";
    return false;
  }
  PieceReader reader;
  reader.take(text.data(), text.size());
  return parse_pieces(reader, index, error);
}

bool parse_index_file(int fd, ImageIndex& index, std::string& error) {
  if (::lseek(fd, 0, SEEK_SET) != 0) {
    error = "cannot read the index";
    return false;
  }
  PieceReader reader;
  reader.fd = fd;
  reader.buffer.reset(new char[kReadPiece]);
  return parse_pieces(reader, index, error);
}
