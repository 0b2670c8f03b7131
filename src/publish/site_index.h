#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

// One entry of the site's index whose image is a file of the site.
struct SiteImage {
  size_t entry = 0;  // its place in "images"
  std::string id;
  std::string relative;     // the file's path below the site directory
  std::string url;          // "url" as it is to be written
  std::string zsync;        // "zsync" as it is to be written
  std::string control_url;  // the control file's "URL:" line: the image, relative to it or not
};

// The index as the publisher keeps it: every key kept in its place, and its images.
struct SiteIndex {
  nlohmann::ordered_json document;
  std::vector<SiteImage> images;
};

// Reads the text of "index.json" and finds each entry's file below the site, its URL relative
// to the index or, with `base_url`, absolute under it. False with `error` for a document that
// does not parse, an entry the launcher would drop, a repeated id, or a URL that names no file
// of the site.
bool read_site_index(const std::string& text, const std::string& base_url, SiteIndex& index,
                     std::string& error);

// The path below the site that the relative URL reference `reference` names, percent escapes
// decoded; false when it has a scheme, a host, a query, climbs out of the site or names a
// directory.
bool site_path_of(const std::string& reference, std::string& relative);
