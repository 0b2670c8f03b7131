#pragma once

#include <string>

#include "base/index_entry.h"

// True when `url` names the file scheme, in any letter case, leading blanks skipped.
bool is_file_url(const std::string& url);

// Makes the entries' "url" absolute, resolved against `index_url` as RFC 3986 says, so that a
// site can move without being published again. An entry whose image URL is then not http or
// https (or file, for an index read from a file URL) is dropped, with a "latest_release" that
// named it. A "zsync" resolved against the image URL is held to the same rule: kept as written
// (relative to the image, wherever it is fetched from) when it passes, else cleared with
// `zsync_refused` saying why.
void resolve_index_urls(const std::string& index_url, ImageIndex& index);
