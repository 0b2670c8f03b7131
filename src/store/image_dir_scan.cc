/*
 * Inspects a list of image directories in chunks, ahead of a single reader, and keeps the results
 * in a circular window. Workers claim the next chunk under the mutex, fill its places without the
 * mutex, then flag it done under the mutex again. The reader takes states in id order, frees a
 * chunk's places when it moves on to the next chunk, and inspects a chunk itself if nobody has
 * claimed it. The destructor stops and joins the workers, so the ids and the descriptor must stay
 * valid until then.
 */
#include "store/image_dir_scan.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

namespace {

constexpr size_t kChunk = 64;
constexpr size_t kWindowChunks = 64;
// The threads share the process's descriptor table, whose lock each open and close takes: more
// than a few only queue on it.
constexpr unsigned kMaxThreads = 4;

size_t chunk_count(const ImageDirScan& scan) { return (scan.ids->size() + kChunk - 1) / kChunk; }

void inspect_chunk(ImageDirScan& scan, int images_fd, size_t chunk) {
  const size_t begin = chunk * kChunk;
  const size_t end = std::min(scan.ids->size(), begin + kChunk);
  // Places repeat every 64 chunks: chunk 65 lands at place 64, like chunk 1. Writing without the
  // mutex relies on the claim rule in work(), which keeps two chunks in flight from sharing
  // places.
  const size_t place = (chunk % kWindowChunks) * kChunk;
  for (size_t i = begin; i < end; ++i) {
    scan.window[place + i - begin] = inspect_image_dir_at(
        images_fd, *(*scan.ids)[i], i < scan.other_from ? scan.with_meta : scan.other_meta);
  }
}

void work(ImageDirScan* scan) {
  // Every lookup relative to a descriptor counts a reference on its open file while the table is
  // shared; a file of its own keeps that count on this thread's core.
  const int own_fd =
      scan->images_fd < 0 ? -1 : ::openat(scan->images_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // If the private open fails, the shared descriptor serves instead, with the same results.
  const int images_fd = own_fd < 0 ? scan->images_fd : own_fd;
  std::unique_lock<std::mutex> lock(scan->mutex);
  const size_t chunks = chunk_count(*scan);
  for (;;) {
    // Chunk 64 reuses the places of chunk 0, so it can be claimed only once the reader has reached
    // chunk 1.
    scan->room.wait(lock, [&] {
      return scan->stop || scan->next_chunk == chunks ||
             scan->next_chunk < scan->reader_chunk + kWindowChunks;
    });
    if (scan->stop || scan->next_chunk == chunks) break;
    const size_t chunk = scan->next_chunk++;
    lock.unlock();
    inspect_chunk(*scan, images_fd, chunk);
    lock.lock();
    scan->chunk_done[chunk % kWindowChunks] = 1;
    scan->chunk_ready.notify_one();
  }
  lock.unlock();
  if (own_fd >= 0) ::close(own_fd);
}

}  // namespace

ImageDirScan::~ImageDirScan() {
  {
    // Setting the flag under the mutex keeps a worker from missing it between testing its wait
    // condition and going to sleep.
    std::lock_guard<std::mutex> lock(mutex);
    stop = true;
  }
  room.notify_all();
  for (std::thread& t : threads) t.join();
}

void start_image_dir_scan(ImageDirScan& scan, int images_fd,
                          const std::vector<const std::string*>& ids, ImageDirMeta with_meta,
                          size_t other_from, ImageDirMeta other_meta) {
  scan.images_fd = images_fd;
  scan.ids = &ids;
  scan.with_meta = with_meta;
  scan.other_from = other_from;
  scan.other_meta = other_meta;
  const size_t chunks = chunk_count(scan);
  // Rounded up to whole chunks, so that id modulo window size matches the place inspect_chunk
  // computes: 100 ids make 2 chunks and 128 places.
  scan.window.resize(std::min(chunks, kWindowChunks) * kChunk);
  scan.chunk_done.assign(kWindowChunks, 0);
  // The reader works too, so a single chunk needs no thread.
  const size_t cores = std::max(1u, std::thread::hardware_concurrency());
  // For 130 ids there are 3 chunks, so at most 2 threads start; the reader can cover the remaining
  // one.
  const size_t wanted = chunks < 2 ? 0 : std::min<size_t>({cores, kMaxThreads, chunks - 1});
  for (size_t i = 0; i < wanted; ++i) {
    try {
      scan.threads.emplace_back(work, &scan);
    } catch (const std::system_error&) {
      // Fewer threads, or none, still give a full scan, because the reader takes unclaimed chunks.
      break;
    }
  }
}

ImageDirState& next_image_dir_state(ImageDirScan& scan) {
  const size_t i = scan.cursor++;
  const size_t chunk = i / kChunk;
  std::unique_lock<std::mutex> lock(scan.mutex);
  if (chunk != scan.reader_chunk) {
    // The chunk just read is free for one a window ahead.
    scan.chunk_done[scan.reader_chunk % kWindowChunks] = 0;
    // Advancing this lets a worker overwrite the previous chunk's places, which is why a returned
    // reference ends with the next call. The done flag is cleared under the same lock, before the
    // chunk a window ahead can be claimed and flagged.
    scan.reader_chunk = chunk;
    scan.room.notify_all();
  }
  while (!scan.chunk_done[chunk % kWindowChunks]) {
    // Still unclaimed, so waiting could last forever if no thread was started. Otherwise a worker
    // has the chunk and will signal when it is done.
    if (scan.next_chunk == chunk) {
      ++scan.next_chunk;
      lock.unlock();
      inspect_chunk(scan, scan.images_fd, chunk);
      lock.lock();
      scan.chunk_done[chunk % kWindowChunks] = 1;
      break;
    }
    scan.chunk_ready.wait(lock);
  }
  return scan.window[i % scan.window.size()];
}

std::vector<ImageDirState> inspect_image_dirs(int images_fd,
                                              const std::vector<const std::string*>& ids,
                                              bool with_meta) {
  std::vector<ImageDirState> out;
  out.reserve(ids.size());
  ImageDirScan scan;
  start_image_dir_scan(scan, images_fd, ids,
                       with_meta ? ImageDirMeta::always : ImageDirMeta::never);
  for (size_t i = 0; i < ids.size(); ++i) out.push_back(std::move(next_image_dir_state(scan)));
  return out;
}

std::vector<std::string> list_local_image_ids(const std::filesystem::path& state_dir) {
  std::vector<std::string> names = list_image_dir_names(state_dir);
  std::vector<const std::string*> ids;
  for (const std::string& name : names) ids.push_back(&name);
  const int fd = open_images_dir(state_dir);
  const std::vector<ImageDirState> states = inspect_image_dirs(fd, ids, false);
  // The scan has joined its threads by the time the states are returned, so nothing uses the
  // descriptor any more.
  if (fd >= 0) ::close(fd);
  std::vector<std::string> installed;
  for (size_t i = 0; i < names.size(); ++i) {
    if (states[i].installed) installed.push_back(std::move(names[i]));
  }
  return installed;
}
