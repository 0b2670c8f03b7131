#pragma once

#include <string>

#include "base/index_entry.h"

// True when `url` names the file scheme, in any letter case, leading blanks skipped.
bool is_file_url(const std::string& url);

// Makes the entries' "url" and "zsync" absolute, each resolved as RFC 3986 says (the image
// against `index_url`, its control file against the image), so that a site can move without
// being published again. An entry whose image URL is then not http or https (or file, for an
// index read from a file URL) is dropped, with a "latest_release" that named it; a control file
// URL held to the same rule is cleared, and `zsync_refused` says why.
void resolve_index_urls(const std::string& index_url, ImageIndex& index);
