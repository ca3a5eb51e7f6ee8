// SPDX-License-Identifier: GPL-3.0-or-later
#include "thumbnail/image/jpegScan.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include "base/mutex.h"
#include "base/taskPool.h"

namespace thumbnail {

namespace {

// A chunk's decoding needs this many MCUs' worth of data to repay its start; smaller scans use
// fewer chunks.
constexpr size_t kMinChunkBytes = 64 * 1024;

void RunOn(base::TaskPool* pool, int threads, size_t count,
           const std::function<void(size_t)>& task) {
  if (pool != nullptr) {
    pool->Run(count, task, static_cast<size_t>(threads));
  } else {
    for (size_t i = 0; i < count; ++i) task(i);
  }
}

}  // namespace

// One chunk of the data: the MCU starts it met decoding from its guessed state to the end of its
// range (own), then those met going on into the following chunks until it fell into step with
// one of them (more).
struct JpegScanDecoder::Chunk {
  std::vector<McuState> own, more;
  bool reached_end = false;  // own decoding went to the end of the range
  bool settled = false;      // going on into the following chunks met one, or gave up
  bool met = false;
  size_t meet_chunk = 0;   // the chunk it met
  size_t meet_record = 0;  // at this index of that chunk's own states
  size_t meet_at = 0;      // which is this index of own + more

  const McuState& at(size_t i) const { return i < own.size() ? own[i] : more[i - own.size()]; }
  size_t size() const { return own.size() + more.size(); }
};

JpegScanDecoder::~JpegScanDecoder() = default;

std::unique_ptr<JpegScanDecoder> JpegScanDecoder::ForScan(const jpeg_decompress_struct& cinfo) {
  if (cinfo.progressive_mode || cinfo.arith_code || cinfo.data_precision != 8) return nullptr;
  if (cinfo.comps_in_scan != cinfo.num_components || cinfo.comps_in_scan < 1 ||
      cinfo.comps_in_scan > ScanLayout::kMaxComponents) {
    return nullptr;
  }
  if (cinfo.Ss != 0 || cinfo.Se != 63 || cinfo.Ah != 0 || cinfo.Al != 0) return nullptr;
  std::unique_ptr<JpegScanDecoder> decoder(new JpegScanDecoder);
  ScanLayout& layout = decoder->layout_;
  layout.components = cinfo.comps_in_scan;
  layout.restart_interval = cinfo.restart_interval;
  bool shared_tables = cinfo.comps_in_scan > 1;
  const jpeg_component_info* first = cinfo.cur_comp_info[0];
  for (int c = 0; c < cinfo.comps_in_scan; ++c) {
    const jpeg_component_info* component = cinfo.cur_comp_info[c];
    if (component == nullptr) return nullptr;
    const int dc = component->dc_tbl_no, ac = component->ac_tbl_no;
    if (dc < 0 || dc >= 4 || ac < 0 || ac >= 4) return nullptr;
    const JHUFF_TBL* dc_table = cinfo.dc_huff_tbl_ptrs[dc];
    const JHUFF_TBL* ac_table = cinfo.ac_huff_tbl_ptrs[ac];
    if (dc_table == nullptr || ac_table == nullptr) return nullptr;
    if (!decoder->dc_tables_[static_cast<size_t>(dc)].Build(dc_table->bits, dc_table->huffval,
                                                            true) ||
        !decoder->ac_tables_[static_cast<size_t>(ac)].Build(ac_table->bits, ac_table->huffval,
                                                            false)) {
      return nullptr;
    }
    if (c > 0 && (dc != first->dc_tbl_no || ac != first->ac_tbl_no)) shared_tables = false;
    // One component alone is one block an MCU; interleaved, its sampling factors' worth.
    const int blocks =
        cinfo.comps_in_scan == 1 ? 1 : component->h_samp_factor * component->v_samp_factor;
    if (blocks < 1 || layout.blocks_in_mcu + blocks > ScanLayout::kMaxBlocks) return nullptr;
    for (int b = 0; b < blocks; ++b) {
      const auto block = static_cast<size_t>(layout.blocks_in_mcu++);
      layout.block_component[block] = static_cast<uint8_t>(c);
      layout.dc[block] = &decoder->dc_tables_[static_cast<size_t>(dc)];
      layout.ac[block] = &decoder->ac_tables_[static_cast<size_t>(ac)];
    }
  }
  if (shared_tables) return nullptr;
  if (cinfo.comps_in_scan == 1) {
    // One block an MCU, of the one component, which covers the whole picture.
    layout.mcus_per_row = first->width_in_blocks;
    layout.mcu_rows = first->height_in_blocks;
    layout.mcu_width = DCTSIZE;
  } else {
    const auto mcu_width = static_cast<uint32_t>(cinfo.max_h_samp_factor * DCTSIZE);
    const auto mcu_height = static_cast<uint32_t>(cinfo.max_v_samp_factor * DCTSIZE);
    layout.mcus_per_row = (cinfo.image_width + mcu_width - 1) / mcu_width;
    layout.mcu_rows = (cinfo.image_height + mcu_height - 1) / mcu_height;
    layout.mcu_width = mcu_width;
  }
  if (layout.mcus_per_row == 0 || layout.mcu_rows == 0) return nullptr;
  return decoder;
}

uint64_t JpegScanDecoder::HeldBytes(uint64_t segment_bytes) const {
  // The chunks' MCU states, with a quarter more for those that decode on into their neighbours.
  const uint64_t states = layout_.total_mcus() * sizeof(McuState) * 5 / 4;
  // The walk's runs, at most one a chunk of the smallest size.
  const uint64_t segments = segment_bytes / kMinChunkBytes + 1;
  return sizeof(*this) + segment_bytes + kEntropyPadding + states +
         segments * (sizeof(Chunk) + sizeof(Segment));
}

bool JpegScanDecoder::Locate(EntropyData data, base::TaskPool* pool, int threads,
                             size_t chunk_bytes) {
  threads = pool != nullptr ? std::max(1, threads) : 1;
  data_ = std::move(data);
  // Data of 4 GiB or more is left to libjpeg.
  if (data_.bits == 0 || data_.bits >= (uint64_t{1} << 35)) return false;
  const uint64_t bytes = data_.bits / 8;
  if (chunk_bytes == 0) {
    // Four chunks a thread: a chunk of dense codes holds up the others less.
    chunk_bytes =
        std::max<size_t>(kMinChunkBytes, static_cast<size_t>(bytes / (4 * uint64_t(threads))));
  }
  chunks_.clear();
  segments_.clear();
  const uint64_t chunk_bits = std::max<uint64_t>(8, uint64_t{chunk_bytes} * 8);
  return layout_.restart_interval != 0 ? LocateRestarts(pool, threads, chunk_bits)
                                       : LocateSpeculative(pool, threads, chunk_bits);
}

void JpegScanDecoder::DecodeOwn(Chunk* chunk, uint64_t end) const {
  McuState state = chunk->own.back();
  for (;;) {
    if (state.bit >= end) {
      chunk->reached_end = true;
      return;
    }
    if (!DecodeMcu<false>(layout_, data_.bytes.data(), &state, nullptr) || state.bit > data_.bits) {
      return;
    }
    chunk->own.push_back(state);
  }
}

void JpegScanDecoder::Continue(std::vector<Chunk>& chunks, size_t c,
                               const std::vector<uint64_t>& begin, uint64_t limit,
                               const std::atomic<bool>* finished) const {
  Chunk& chunk = chunks[c];
  McuState state = chunk.more.empty() ? chunk.own.back() : chunk.more.back();
  size_t target = c + 1, cursor = 0;
  for (;;) {
    while (target + 1 < chunks.size() && state.bit >= begin[target + 1]) {
      ++target;
      cursor = 0;
    }
    // A neighbour still decoding: the walk goes on from here once all have ended.
    if (finished != nullptr && !finished[target].load(std::memory_order_acquire)) return;
    const std::vector<McuState>& theirs = chunks[target].own;
    while (cursor < theirs.size() && theirs[cursor].bit < state.bit) ++cursor;
    chunk.settled = true;
    if (cursor < theirs.size() && theirs[cursor].bit == state.bit) {
      chunk.met = true;
      chunk.meet_chunk = target;
      chunk.meet_record = cursor;
      chunk.meet_at = chunk.size() - 1;
      return;
    }
    if (state.bit - begin[c + 1] > limit) return;
    if (!DecodeMcu<false>(layout_, data_.bytes.data(), &state, nullptr) || state.bit > data_.bits) {
      return;
    }
    chunk.settled = false;
    chunk.more.push_back(state);
  }
}

bool JpegScanDecoder::LocateSpeculative(base::TaskPool* pool, int threads, uint64_t chunk_bits) {
  const size_t count = static_cast<size_t>(std::max<uint64_t>(1, data_.bits / chunk_bits));
  std::vector<uint64_t> begin(count + 1);
  for (size_t i = 0; i < count; ++i) begin[i] = data_.bits / count * i;
  begin[count] = data_.bits + 1;  // the last chunk decodes to the end of the data
  chunks_.resize(count);
  std::vector<Chunk>& chunks = chunks_;
  // A chunk goes on into its successor as soon as both have decoded their own ranges, on the
  // thread of whichever ended last; the walk does what is left. One that does not fall into step
  // within a few chunks' length is periodic data, which libjpeg decodes as fast.
  const uint64_t limit = std::max<uint64_t>(4 * chunk_bits, uint64_t{1} << 22);
  std::unique_ptr<std::atomic<bool>[]> finished(new std::atomic<bool>[count]);
  std::unique_ptr<std::atomic<int>[]> pair_ended(new std::atomic<int>[count]);
  for (size_t i = 0; i < count; ++i) {
    finished[i].store(false, std::memory_order_relaxed);
    pair_ended[i].store(0, std::memory_order_relaxed);
  }
  // Room for each chunk's share of the MCUs and a quarter more, so that the states are rarely
  // copied as they grow; taken here, so that the pool's threads need no memory of their own.
  for (Chunk& chunk : chunks) {
    chunk.own.reserve(static_cast<size_t>(layout_.total_mcus() * 5 / 4 / count) + 1);
  }
  RunOn(pool, threads, count, [&](size_t i) {
    // Guessed: the first block of an MCU starts here, DC predictions all zero. The first chunk's
    // guess is the truth.
    McuState start;
    start.bit = begin[i];
    chunks[i].own.push_back(start);
    DecodeOwn(&chunks[i], begin[i + 1]);
    finished[i].store(true, std::memory_order_release);
    for (size_t pair = i == 0 ? 0 : i - 1; pair <= i && pair + 1 < count; ++pair) {
      if (pair_ended[pair].fetch_add(1, std::memory_order_acq_rel) == 1 &&
          chunks[pair].reached_end) {
        Continue(chunks, pair, begin, limit, finished.get());
      }
    }
  });
  return Walk(begin, limit);
}

bool JpegScanDecoder::Walk(const std::vector<uint64_t>& begin, uint64_t limit) {
  std::vector<Chunk>& chunks = chunks_;
  const uint64_t total = layout_.total_mcus();
  const int components = layout_.components;
  uint64_t index = 0;
  size_t c = 0, record = 0;
  McuState base;  // true DC = base + the chunk's own
  for (;;) {
    // Only the chunks on the chain decode on into their neighbours, here: most fall into step
    // within a few blocks, far less than another batch on the pool costs.
    if (chunks[c].reached_end && !chunks[c].settled && c + 1 < chunks.size()) {
      Continue(chunks, c, begin, limit, nullptr);
    }
    const Chunk& chunk = chunks[c];
    const size_t end = chunk.met ? chunk.meet_at : chunk.size();
    const uint64_t count = end > record ? end - record : 0;
    if (count > 0) {
      segments_.push_back(
          Segment{index, static_cast<uint32_t>(c), static_cast<uint32_t>(record), base.dc});
    }
    // Done once a record stands for the state after the last MCU: it lies within the data.
    if (index + count > total) return true;
    // A chain that ends before the state after the last MCU: a bad code or too little data.
    if (!chunk.met) return false;
    index += count;
    const McuState& mine = chunk.at(chunk.meet_at);
    const McuState& theirs = chunks[chunk.meet_chunk].own[chunk.meet_record];
    for (int k = 0; k < components; ++k) {
      const auto i = static_cast<size_t>(k);
      base.dc[i] = static_cast<uint16_t>(base.dc[i] + mine.dc[i] - theirs.dc[i]);
    }
    c = chunk.meet_chunk;
    record = chunk.meet_record;
  }
}

bool JpegScanDecoder::LocateRestarts(base::TaskPool* pool, int threads, uint64_t chunk_bits) {
  const uint64_t total = layout_.total_mcus();
  const uint64_t interval = layout_.restart_interval;
  const uint64_t needed = (total + interval - 1) / interval;
  if (data_.interval_begin.size() < needed) return false;
  const uint64_t chunks = std::max<uint64_t>(1, data_.bits / chunk_bits);
  const uint64_t per_chunk = (needed + chunks - 1) / chunks;
  const auto tasks = static_cast<size_t>((needed + per_chunk - 1) / per_chunk);
  // Each task a chunk of whole intervals, decoded from their true starts: its records are the
  // true states of its MCUs.
  chunks_.resize(tasks);
  for (size_t t = 0; t < tasks; ++t) {
    const uint64_t first = t * per_chunk * interval;
    const uint64_t last = std::min(total, first + per_chunk * interval);
    chunks_[t].own.reserve(static_cast<size_t>(last - first));
    segments_.push_back(Segment{first, static_cast<uint32_t>(t), 0, {}});
  }
  std::vector<char> ok(tasks, 0);
  RunOn(pool, threads, tasks, [&](size_t t) {
    const uint64_t first = t * per_chunk, last = std::min(needed, first + per_chunk);
    std::vector<McuState>& own = chunks_[t].own;
    for (uint64_t i = first; i < last; ++i) {
      McuState state;
      state.bit = data_.interval_begin[i];
      const uint64_t end = data_.interval_end[i];
      for (uint64_t index = i * interval; index < std::min(total, (i + 1) * interval); ++index) {
        own.push_back(state);
        if (!DecodeMcu<false>(layout_, data_.bytes.data(), &state, nullptr) || state.bit > end) {
          return;
        }
      }
    }
    ok[t] = 1;
  });
  return std::all_of(ok.begin(), ok.end(), [](char v) { return v != 0; });
}

bool JpegScanDecoder::DecodeMcuAt(uint64_t index, int16_t* blocks, size_t* hint) const {
  if (index >= layout_.total_mcus() || segments_.empty()) return false;
  // The segment holding it: most often the one that held the caller's MCU before.
  size_t at = std::min(*hint, segments_.size() - 1);
  if (segments_[at].first_index > index ||
      (at + 1 < segments_.size() && segments_[at + 1].first_index <= index)) {
    const auto next = std::upper_bound(
        segments_.begin(), segments_.end(), index,
        [](uint64_t i, const Segment& segment) { return i < segment.first_index; });
    if (next == segments_.begin()) return false;
    at = static_cast<size_t>(next - segments_.begin()) - 1;
  }
  *hint = at;
  const Segment& segment = segments_[at];
  const Chunk& chunk = chunks_[segment.chunk];
  const uint64_t record = segment.first_record + (index - segment.first_index);
  if (record >= chunk.size()) return false;
  McuState state = chunk.at(static_cast<size_t>(record));
  for (size_t k = 0; k < state.dc.size(); ++k) {
    state.dc[k] = static_cast<uint16_t>(state.dc[k] + segment.base[k]);
  }
  const uint64_t interval = layout_.restart_interval;
  const uint64_t end = interval != 0 ? data_.interval_end[index / interval] : data_.bits;
  return DecodeMcu<true>(layout_, data_.bytes.data(), &state, blocks) && state.bit <= end;
}

namespace {

base::Mutex settings_mutex;
JpegParallelSettings settings GUARDED_BY(settings_mutex);
std::atomic<uint64_t> parallel_scans{0};

}  // namespace

void SetJpegParallel(const JpegParallelSettings& value) {
  base::MutexLock lock(settings_mutex);
  settings = value;
}

JpegParallelSettings GetJpegParallel() {
  base::MutexLock lock(settings_mutex);
  return settings;
}

namespace {
std::atomic<base::TaskPool*> shared_pool{nullptr};
}  // namespace

base::TaskPool& SharedJpegPool() {
  // The render's own thread takes a share too: one worker fewer than the cores.
  static base::TaskPool pool(static_cast<int>(std::max(2u, std::thread::hardware_concurrency())) -
                             1);
  shared_pool.store(&pool);
  return pool;
}

int SharedJpegPoolBusy() {
  const base::TaskPool* pool = shared_pool.load();
  return pool != nullptr ? pool->workers() - pool->Idle() : 0;
}

uint64_t JpegParallelScans() { return parallel_scans.load(); }
void CountJpegParallelScan() { parallel_scans.fetch_add(1); }

}  // namespace thumbnail
