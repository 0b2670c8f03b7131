/*
 * Builds an index of one entry from the input, resolves its URLs against the index URL and checks
 * what is left. An entry may be dropped, and then the latest release must be cleared with it; a
 * kept entry may only carry URLs of permitted schemes.
 */
#include <string>

#include "base/url_reference.h"
#include "catalog/index_urls.h"
#include "fuzz_support.h"

// The input is three lines: the index URL, an entry's "url" and its "zsync".
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text = fuzz_input(data, size);
  const size_t first = text.find('\n');
  // Without a first newline, npos is passed on, so both later fields stay empty.
  const size_t second = first == std::string::npos ? first : text.find('\n', first + 1);
  const std::string index_url = text.substr(0, first);
  ImageIndex index;
  index.images.resize(1);
  index.images[0].id = "a";
  if (first != std::string::npos)
    index.images[0].url =
        text.substr(first + 1, second == std::string::npos ? second : second - first - 1);
  // Everything after the second newline belongs to zsync, further newlines included.
  if (second != std::string::npos) index.images[0].zsync = text.substr(second + 1);
  index.latest_release = "a";
  resolve_index_urls(index_url, index);
  const bool local = is_file_url(index_url);
  if (index.images.empty()) {
    fuzz_check(index.latest_release.empty(), "a dropped entry is no longer the latest release");
    return 0;
  }
  const IndexEntry& e = index.images[0];
  // The control file URL is relative to the entry's URL, not to the index URL, so it is resolved
  // before its scheme is checked.
  const std::string control = e.zsync.empty() ? std::string() : resolve_url(e.url, e.zsync);
  for (const std::string* url : {&e.url, &control}) {
    if (url->empty()) continue;
    const std::string scheme = url_scheme(*url);
    fuzz_check(scheme == "http" || scheme == "https" || (local && scheme == "file"),
               "a kept URL is http or https, or file for a file index");
  }
  fuzz_check(resolve_url(index_url, e.url) == e.url, "a resolved URL resolves to itself");
  fuzz_check(index.images[0].zsync.empty() || index.images[0].zsync_refused.empty(),
             "a control file URL is kept or refused, not both");
  return 0;
}
