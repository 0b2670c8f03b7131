/*
 * Checks that inspecting many image directories in one call gives the same answers as inspecting
 * them one at a time. The test writes files for three thousand ids in a varying mix, opens the
 * images directory once, and passes that descriptor to both inspect_image_dirs and
 * inspect_image_dir. It compares the results field by field, then checks the listing against a
 * count taken from the disk.
 */
#include "store/image_queries.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/local_images.h"
#include "store/state_paths.h"
#include "support/temp_dir.h"
#include "support/test_files.h"

namespace fs = std::filesystem;

// Enough directories that the inspection is spread over threads; each one differs from its
// neighbours, so a result landing in the wrong slot shows.
TEST(InspectImageDirs, ManyDirectoriesMatchOneByOne) {
  ScopedTempDir tmp;
  const fs::path state = tmp.path() / "state";
  std::vector<std::string> names;
  for (int i = 0; i < 3000; ++i) {
    const std::string id = "img-" + std::to_string(i);
    names.push_back(id);
    // Image 34 is an edge of the mix: 34 % 3 == 1 gives it a base file and a checksum, but 34 % 17
    // == 0 leaves the base file empty.
    if (i % 3 != 0) write_test_file(base_image_path(state, id), std::string(i % 17, 'x'));
    if (i % 3 == 1) write_test_file(checksum_path(state, id), std::to_string(i) + "  base.qcow2\n");
    if (i % 5 == 0) write_test_file(image_dir(state, id) / "disk.qcow2", "changes");
    if (i % 7 == 0) write_test_file(partial_path(state, id), std::string(i % 11, 'p'));
    if (i % 2 == 0)
      write_test_file(meta_path(state, id),
                      "{\"id\":\"" + id + "\",\"version\":\"v" + std::to_string(i) + "\"}");
  }
  names.push_back("no-such-image");
  // Joined to the images directory, this name would lead out of it.
  names.push_back("../escape");

  const int fd = open_images_dir(state);
  ASSERT_GE(fd, 0);
  std::vector<const std::string*> ids;
  // Stores addresses of the strings in names, which must not grow from here on.
  for (const std::string& name : names) ids.push_back(&name);
  const std::vector<ImageDirState> all = inspect_image_dirs(fd, ids, true);
  ASSERT_EQ(names.size(), all.size());
  for (size_t i = 0; i < names.size(); ++i) {
    // Uses the same descriptor as the batch, so fd has to stay open until this loop is done.
    const ImageDirState one = inspect_image_dir(fd, names[i], true);
    EXPECT_EQ(one.installed, all[i].installed) << names[i];
    EXPECT_EQ(one.base_size, all[i].base_size) << names[i];
    EXPECT_EQ(one.checksum, all[i].checksum) << names[i];
    EXPECT_EQ(one.has_saved_state, all[i].has_saved_state) << names[i];
    EXPECT_EQ(one.partial_size, all[i].partial_size) << names[i];
    EXPECT_EQ(one.has_meta, all[i].has_meta) << names[i];
    EXPECT_EQ(one.meta.version, all[i].meta.version) << names[i];
  }
  EXPECT_TRUE(all[1].installed);
  EXPECT_EQ("1", all[1].checksum);
  EXPECT_EQ(7u, all[7].partial_size);
  EXPECT_FALSE(all[names.size() - 1].installed);
  ::close(fd);

  // The listing names every directory with an acceptable id, installed or not.
  size_t dirs = 0;
  for (const std::string& name : names) dirs += fs::is_directory(image_dir(state, name)) ? 1 : 0;
  EXPECT_EQ(dirs, list_image_dir_names(state).size());
}
