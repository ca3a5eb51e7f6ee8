// SPDX-License-Identifier: GPL-3.0-or-later
// The entropy-coded data of a large baseline JPEG decoded on many cores, exactly as libjpeg
// decodes it: the data is cut into chunks that decode speculatively from a guessed state, each
// chunk's result counts from where its predecessor's true state meets it, and one serial walk
// fixes the DC predictions and finds where every MCU starts. Then the MCUs the scaler samples are
// decoded on the same cores by whoever needs them. One decoder belongs to one render; the
// pool is shared by all.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>
// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>

#include "base/freeCores.h"
#include "base/taskPool.h"
#include "thumbnail/image/jpegHuffman.h"

namespace thumbnail {

class JpegScanDecoder {
 public:
  // Null for a scan this decoder does not take, which libjpeg then decodes alone: progressive,
  // arithmetic-coded or not 8-bit; not all components in one scan; tables missing or broken; or
  // several components sharing one pair of tables (chunks could not tell one MCU's phase from
  // another). `cinfo` has read the header up to the scan.
  static std::unique_ptr<JpegScanDecoder> ForScan(const jpeg_decompress_struct& cinfo);
  ~JpegScanDecoder();

  const ScanLayout& layout() const { return layout_; }

  // What the decoder holds for a compressed segment of `segment_bytes`: its tables, the unstuffed
  // data and the MCU states of the chunks.
  uint64_t HeldBytes(uint64_t segment_bytes) const;

  // Finds where every MCU of `data` starts on `pool` (null: this thread), with at most `threads`
  // at once, in chunks of about `chunk_bytes` (0: four a thread). False when the data does not
  // decode as a whole (a bad code, too few MCUs, chunks that never fall into step): libjpeg
  // decodes it.
  bool Locate(EntropyData data, base::TaskPool* pool, int threads, size_t chunk_bytes);

  // Decodes MCU `index` after Locate into `blocks` (mcu_coefficients(), zeroed by the caller).
  // `hint` (0 at first) is the caller's own, kept between calls to speed up finding MCUs that
  // follow one another. May be called from many threads at once.
  bool DecodeMcuAt(uint64_t index, int16_t* blocks, size_t* hint) const;

 private:
  struct Chunk;

  JpegScanDecoder() = default;
  bool LocateSpeculative(base::TaskPool* pool, int threads, uint64_t chunk_bits);
  bool LocateRestarts(base::TaskPool* pool, int threads, uint64_t chunk_bits);
  void DecodeOwn(Chunk* chunk, uint64_t end) const;
  void Continue(std::vector<Chunk>& chunks, size_t c, const std::vector<uint64_t>& begin,
                uint64_t limit, const std::atomic<bool>* finished) const;
  bool Walk(const std::vector<uint64_t>& begin, uint64_t limit);
  ScanLayout layout_;
  std::array<HuffTable, 4> dc_tables_, ac_tables_;
  EntropyData data_;
  // A run of true MCU starts among one chunk's records: MCUs first_index on start at records
  // first_record on of chunk `chunk`, with DC predictions `base` more than the chunk's own.
  struct Segment {
    uint64_t first_index;
    uint32_t chunk, first_record;
    std::array<uint16_t, ScanLayout::kMaxComponents> base;
  };
  std::vector<Chunk> chunks_;
  std::vector<Segment> segments_;  // by first_index, ascending from 0
};

// How JPEG files decode in this process. Tests and fuzzing set it; the defaults serve renders.
struct JpegParallelSettings {
  bool enabled = true;
  base::TaskPool* pool = nullptr;  // null: the process's own pool of the machine's size
  bool on_own_thread = false;      // chunks decode one after another, on no pool
  // Smaller pictures decode on their render's thread: they take little time alone, and the
  // bands' decompressors would cost more memory than their decoding holds now.
  uint64_t min_pixels = 8'000'000;
  size_t chunk_bytes = 0;  // 0: by the pool's free workers
  // With the process's pool: the threads the machine has processors for when a render starts,
  // given how many runnable threads are this process's own pool work (base/freeCores.h). The
  // renders on the pool at once share them; below two, a render decodes on its own thread.
  int (*free_threads)(int ours) = base::FreeThreadsNow;
};
void SetJpegParallel(const JpegParallelSettings& settings);
JpegParallelSettings GetJpegParallel();
// The process's pool of the machine's size, started on first use.
base::TaskPool& SharedJpegPool();
// Its workers running a task now; 0 before it starts.
int SharedJpegPoolBusy();
// Scans decoded on the pool in this process so far.
uint64_t JpegParallelScans();
void CountJpegParallelScan();

}  // namespace thumbnail
