#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "store/image_dir.h"

// The states of many image directories, read in their order while a fixed pool of a few
// threads inspects the ones ahead, at most a window ahead so that a long list never holds
// every state at once. The reader inspects a chunk itself when no thread has taken it.
struct ImageDirScan {
  int images_fd = -1;
  const std::vector<const std::string*>* ids = nullptr;
  ImageDirMeta with_meta = ImageDirMeta::never;  // for the ids before `other_from`
  size_t other_from = 0;
  ImageDirMeta other_meta = ImageDirMeta::never;  // for the ids from `other_from` on
  std::vector<ImageDirState> window;              // the state of id i is at i % window.size()
  std::vector<uint8_t> chunk_done;                // by chunk, modulo the chunks of the window
  size_t next_chunk = 0;                          // the first chunk no one has taken
  size_t reader_chunk = 0;                        // chunks before it are read and their places free
  size_t cursor = 0;                              // the next id the reader takes
  bool stop = false;
  std::mutex mutex;
  std::condition_variable chunk_ready;
  std::condition_variable room;
  std::vector<std::thread> threads;
  ImageDirScan() = default;
  ImageDirScan(const ImageDirScan&) = delete;
  ImageDirScan& operator=(const ImageDirScan&) = delete;
  ~ImageDirScan();
};

// Starts inspecting `ids` (which must outlive the scan) below `images_fd`, reading "meta.json"
// as `with_meta` says for the first `other_from` ids and as `other_meta` says for the rest; a
// handful of ids starts no thread. Everything counts as absent when `images_fd` is -1.
void start_image_dir_scan(ImageDirScan& scan, int images_fd,
                          const std::vector<const std::string*>& ids, ImageDirMeta with_meta,
                          size_t other_from = SIZE_MAX,
                          ImageDirMeta other_meta = ImageDirMeta::never);

// The state of the next id in order, valid until the next call; as many calls as ids.
ImageDirState& next_image_dir_state(ImageDirScan& scan);

// ImageDir::inspect for each of `ids` below `images_fd`, in the same order, through one scan.
std::vector<ImageDirState> inspect_image_dirs(int images_fd,
                                              const std::vector<const std::string*>& ids,
                                              bool with_meta);

// Ids of the installed images, sorted byte-wise ascending.
std::vector<std::string> list_local_image_ids(const std::filesystem::path& state_dir);
