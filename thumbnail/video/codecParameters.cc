// SPDX-License-Identifier: GPL-3.0-or-later
#include "thumbnail/video/codecParameters.h"

#include <algorithm>

#include "thumbnail/video/bitReader.h"

namespace thumbnail {

namespace {

// Sides past this are nonsense that no decoder takes; such a parameter set is ignored.
constexpr uint64_t kMaxSide = 1 << 16;

std::optional<VideoFrameSize> Frame(uint64_t width, uint64_t height, bool deep) {
  if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide) return std::nullopt;
  return VideoFrameSize{static_cast<uint32_t>(width), static_cast<uint32_t>(height), deep};
}

// The offsets of a cropping window: left, right, top, bottom.
struct Cropping {
  uint64_t left = 0, right = 0, top = 0, bottom = 0;
};

Cropping ReadCropping(BitReader& bits) {
  Cropping crop;
  crop.left = bits.Golomb();
  crop.right = bits.Golomb();
  crop.top = bits.Golomb();
  crop.bottom = bits.Golomb();
  return crop;
}

// The picture shown of a coded one; a window that leaves nothing is ignored, the coded size kept.
std::optional<VideoFrameSize> CroppedFrame(uint64_t width, uint64_t height, const Cropping& crop,
                                           uint64_t unit_x, uint64_t unit_y, bool deep) {
  const uint64_t across = (crop.left + crop.right) * unit_x;
  const uint64_t down = (crop.top + crop.bottom) * unit_y;
  if (across < width) width -= across;
  if (down < height) height -= down;
  return Frame(width, height, deep);
}

// What each frame weighs for the decoder: deep samples take 256/216 of an 8-bit pixel.
uint64_t Weight(const VideoFrameSize& frame) {
  return uint64_t{frame.width} * frame.height * (frame.deep ? 32 : 27);
}

// The profiles whose parameter sets carry chroma format and bit depth.
bool HasChromaFields(uint32_t profile) {
  constexpr uint32_t kProfiles[] = {100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135};
  return std::find(std::begin(kProfiles), std::end(kProfiles), profile) != std::end(kProfiles);
}

void SkipScalingList(BitReader& bits, int size) {
  int last = 8;
  int next = 8;
  for (int j = 0; j < size && bits.ok(); ++j) {
    if (next != 0) next = (last + bits.SignedGolomb() + 256) % 256;
    last = next == 0 ? last : next;
  }
}

std::optional<VideoFrameSize> ParseH264Sps(BitReader& bits) {
  const uint32_t profile = bits.Bits(8);
  bits.Skip(16);  // constraint flags, level
  if (bits.Golomb() > 31) return std::nullopt;
  bool deep = false;
  uint32_t chroma = 1;  // 4:2:0 unless the profile says
  bool separate_planes = false;
  if (HasChromaFields(profile)) {
    chroma = bits.Golomb();
    if (chroma > 3) return std::nullopt;
    if (chroma == 3) separate_planes = bits.Flag();
    const uint32_t luma_depth = bits.Golomb();
    const uint32_t chroma_depth = bits.Golomb();
    if (luma_depth > 6 || chroma_depth > 6) return std::nullopt;
    deep = luma_depth > 0 || chroma_depth > 0;
    bits.Skip(1);  // qpprime_y_zero_transform_bypass_flag
    if (bits.Flag()) {
      for (int i = 0; i < (chroma != 3 ? 8 : 12) && bits.ok(); ++i) {
        if (bits.Flag()) SkipScalingList(bits, i < 6 ? 16 : 64);
      }
    }
  }
  if (bits.Golomb() > 12) return std::nullopt;  // log2_max_frame_num_minus4
  const uint32_t order_type = bits.Golomb();
  if (order_type == 0) {
    if (bits.Golomb() > 12) return std::nullopt;
  } else if (order_type == 1) {
    bits.Skip(1);
    bits.SignedGolomb();
    bits.SignedGolomb();
    const uint32_t cycle = bits.Golomb();
    if (cycle > 255) return std::nullopt;
    for (uint32_t i = 0; i < cycle && bits.ok(); ++i) bits.SignedGolomb();
  } else if (order_type != 2) {
    return std::nullopt;
  }
  bits.Golomb();  // max_num_ref_frames
  bits.Skip(1);
  const uint64_t width_mbs = uint64_t{bits.Golomb()} + 1;
  const uint64_t height_units = uint64_t{bits.Golomb()} + 1;
  const bool frames_only = bits.Flag();
  if (!frames_only) bits.Skip(1);  // mb_adaptive_frame_field_flag
  bits.Skip(1);                    // direct_8x8_inference_flag
  Cropping crop;
  if (bits.Flag()) crop = ReadCropping(bits);
  if (!bits.ok()) return std::nullopt;
  // Cropped in units of chroma samples (planes coded apart crop as monochrome ones), and of
  // field pairs for interlaced pictures.
  const uint32_t sampling = separate_planes ? 0 : chroma;
  const uint64_t unit_x = sampling == 0 || sampling == 3 ? 1 : 2;
  const uint64_t unit_y = (sampling == 1 ? 2 : 1) * (frames_only ? 1 : 2);
  return CroppedFrame(width_mbs * 16, height_units * 16 * (frames_only ? 1 : 2), crop, unit_x,
                      unit_y, deep);
}

void SkipProfileTierLevel(BitReader& bits, uint32_t sub_layers) {
  bits.Skip(88 + 8);  // the general profile and level
  bool profile_present[8] = {};
  bool level_present[8] = {};
  for (uint32_t i = 0; i < sub_layers; ++i) {
    profile_present[i] = bits.Flag();
    level_present[i] = bits.Flag();
  }
  if (sub_layers > 0) bits.Skip(2 * (8 - sub_layers));
  for (uint32_t i = 0; i < sub_layers; ++i) {
    if (profile_present[i]) bits.Skip(88);
    if (level_present[i]) bits.Skip(8);
  }
}

std::optional<VideoFrameSize> ParseHevcSps(BitReader& bits) {
  bits.Skip(4);  // sps_video_parameter_set_id
  const uint32_t sub_layers = bits.Bits(3);
  if (sub_layers > 6) return std::nullopt;
  bits.Skip(1);
  SkipProfileTierLevel(bits, sub_layers);
  if (bits.Golomb() > 15) return std::nullopt;
  const uint32_t chroma = bits.Golomb();
  if (chroma > 3) return std::nullopt;
  const bool separate_planes = chroma == 3 && bits.Flag();
  const uint64_t width = bits.Golomb();
  const uint64_t height = bits.Golomb();
  Cropping crop;
  if (bits.Flag()) crop = ReadCropping(bits);  // the conformance window
  const uint32_t luma_depth = bits.Golomb();
  const uint32_t chroma_depth = bits.Golomb();
  if (!bits.ok() || luma_depth > 8 || chroma_depth > 8) return std::nullopt;
  const uint32_t sampling = separate_planes ? 0 : chroma;
  const uint64_t unit_x = sampling == 1 || sampling == 2 ? 2 : 1;
  const uint64_t unit_y = sampling == 1 ? 2 : 1;
  return CroppedFrame(width, height, crop, unit_x, unit_y, luma_depth > 0 || chroma_depth > 0);
}

// The payload after a NAL header of `header` bytes, its emulation prevention removed.
template <typename Parse>
std::optional<VideoFrameSize> ParseNal(std::span<const uint8_t> nal, size_t header, Parse parse) {
  if (nal.size() <= header) return std::nullopt;
  uint8_t payload[kMaxParameterBytes];
  const size_t length = RemoveEmulationPrevention(nal.subspan(header), payload);
  BitReader bits({payload, length});
  return parse(bits);
}

bool IsH264Sps(std::span<const uint8_t> nal) {
  return !nal.empty() && (nal[0] & 0x9F) == 7;  // forbidden bit clear, type 7, any importance
}

bool IsHevcSps(std::span<const uint8_t> nal) {
  // Forbidden bit clear, type 33, layer 0, a temporal id plus one that is not zero.
  return nal.size() >= 2 && nal[0] == (33 << 1) && (nal[1] & 7) != 0 && (nal[1] >> 3) == 0;
}

// AV1's leb128(): at most 8 bytes of 7 bits each.
bool ReadLeb128(std::span<const uint8_t> bytes, size_t& at, uint64_t& value) {
  value = 0;
  for (int i = 0; i < 8; ++i) {
    if (at >= bytes.size()) return false;
    const uint8_t byte = bytes[at++];
    value |= uint64_t{byte & 0x7Fu} << (7 * i);
    if (!(byte & 0x80)) return true;
  }
  return false;
}

void SkipAv1OperatingPoints(BitReader& bits) {
  bool decoder_model = false;
  uint32_t delay_length = 0;
  if (bits.Flag()) {  // timing_info_present_flag
    bits.Skip(64);
    if (bits.Flag()) bits.Uvlc();
    decoder_model = bits.Flag();
    if (decoder_model) {
      delay_length = bits.Bits(5) + 1;
      bits.Skip(32 + 5 + 5);
    }
  }
  const bool display_delay = bits.Flag();
  const uint32_t points = bits.Bits(5) + 1;
  for (uint32_t i = 0; i < points && bits.ok(); ++i) {
    bits.Skip(12);
    if (bits.Bits(5) > 7) bits.Skip(1);
    if (decoder_model && bits.Flag()) bits.Skip(2 * delay_length + 1);
    if (display_delay && bits.Flag()) bits.Skip(4);
  }
}

std::optional<VideoFrameSize> ParseAv1SequenceHeader(BitReader& bits) {
  bits.Skip(3);  // seq_profile
  bits.Skip(1);  // still_picture
  if (bits.Flag()) {
    bits.Skip(5);  // reduced_still_picture_header: one level
  } else {
    SkipAv1OperatingPoints(bits);
  }
  const int width_bits = static_cast<int>(bits.Bits(4)) + 1;
  const int height_bits = static_cast<int>(bits.Bits(4)) + 1;
  const uint64_t width = uint64_t{bits.Bits(width_bits)} + 1;
  const uint64_t height = uint64_t{bits.Bits(height_bits)} + 1;
  if (!bits.ok()) return std::nullopt;
  // Decoders of AV1 keep frames of more than 8 bits for most streams; counted so throughout.
  return Frame(width, height, true);
}

}  // namespace

std::optional<VideoFrameSize> H264SpsFrame(std::span<const uint8_t> nal) {
  if (!IsH264Sps(nal)) return std::nullopt;
  return ParseNal(nal, 1, ParseH264Sps);
}

std::optional<VideoFrameSize> HevcSpsFrame(std::span<const uint8_t> nal) {
  if (!IsHevcSps(nal)) return std::nullopt;
  return ParseNal(nal, 2, ParseHevcSps);
}

std::optional<VideoFrameSize> Av1ObusFrame(std::span<const uint8_t> obus) {
  size_t at = 0;
  for (int count = 0; count < 64 && at < obus.size(); ++count) {
    const uint8_t header = obus[at++];
    if (header & 0x80) return std::nullopt;  // the forbidden bit
    const int type = (header >> 3) & 0xF;
    if (header & 0x04) ++at;  // the extension byte
    uint64_t size = obus.size() - std::min(at, obus.size());
    if ((header & 0x02) && !ReadLeb128(obus, at, size)) return std::nullopt;
    if (at > obus.size() || size > obus.size() - at) return std::nullopt;
    if (type == 1) {  // OBU_SEQUENCE_HEADER
      BitReader bits(obus.subspan(at, std::min<uint64_t>(size, kMaxParameterBytes)));
      return ParseAv1SequenceHeader(bits);
    }
    if (!(header & 0x02)) return std::nullopt;  // it ran to the end
    at += size;
  }
  return std::nullopt;
}

std::optional<VideoFrameSize> Vp9Frame(std::span<const uint8_t> frame) {
  BitReader bits(frame.first(std::min(frame.size(), kMaxParameterBytes)));
  if (bits.Bits(2) != 2) return std::nullopt;  // frame_marker
  const uint32_t low = bits.Bits(1);
  const uint32_t profile = bits.Bits(1) << 1 | low;
  if (profile == 3) bits.Skip(1);
  if (bits.Flag()) return std::nullopt;                // show_existing_frame
  if (bits.Flag()) return std::nullopt;                // not a key frame
  bits.Skip(2);                                        // show_frame, error_resilient_mode
  if (bits.Bits(24) != 0x498342) return std::nullopt;  // frame_sync_code
  bool deep = false;
  if (profile >= 2) deep = true;  // ten_or_twelve_bit: either is more than 8
  if (profile >= 2) bits.Skip(1);
  if (bits.Bits(3) != 7) {  // not RGB
    bits.Skip(1);
    if (profile == 1 || profile == 3) bits.Skip(3);
  } else if (profile == 1 || profile == 3) {
    bits.Skip(1);
  }
  const uint64_t width = uint64_t{bits.Bits(16)} + 1;
  const uint64_t height = uint64_t{bits.Bits(16)} + 1;
  if (!bits.ok()) return std::nullopt;
  return Frame(width, height, deep);
}

std::optional<VideoFrameSize> AvcConfigFrame(std::span<const uint8_t> avcc) {
  // Version, profile, compatibility, level, the length size; then the count of SPS.
  if (avcc.size() < 6 || avcc[0] != 1) return std::nullopt;
  std::optional<VideoFrameSize> largest;
  size_t at = 6;
  for (int i = 0; i < (avcc[5] & 0x1F) && at + 2 <= avcc.size(); ++i) {
    const size_t length = size_t{avcc[at]} << 8 | avcc[at + 1];
    at += 2;
    if (length > avcc.size() - at) break;
    largest = LargerFrame(largest, H264SpsFrame(avcc.subspan(at, length)));
    at += length;
  }
  return largest;
}

std::optional<VideoFrameSize> HevcConfigFrame(std::span<const uint8_t> hvcc) {
  // 22 bytes of profile and format, then arrays of NAL units of one type each.
  if (hvcc.size() < 23 || hvcc[0] != 1) return std::nullopt;
  std::optional<VideoFrameSize> largest;
  size_t at = 23;
  for (int array = 0; array < hvcc[22] && at + 3 <= hvcc.size(); ++array) {
    const uint8_t type = hvcc[at] & 0x3F;
    const size_t units = size_t{hvcc[at + 1]} << 8 | hvcc[at + 2];
    at += 3;
    for (size_t i = 0; i < units && at + 2 <= hvcc.size(); ++i) {
      const size_t length = size_t{hvcc[at]} << 8 | hvcc[at + 1];
      at += 2;
      if (length > hvcc.size() - at) return largest;
      if (type == 33) largest = LargerFrame(largest, HevcSpsFrame(hvcc.subspan(at, length)));
      at += length;
    }
  }
  return largest;
}

std::optional<VideoFrameSize> Av1ConfigFrame(std::span<const uint8_t> av1c) {
  // The marker and version, then three bytes of profile and format, then the OBUs.
  if (av1c.size() < 4 || av1c[0] != 0x81) return std::nullopt;
  return Av1ObusFrame(av1c.subspan(4));
}

bool StartsWithStartCode(std::span<const uint8_t> bytes) {
  if (bytes.size() >= 3 && bytes[0] == 0 && bytes[1] == 0 && bytes[2] == 1) return true;
  return bytes.size() >= 4 && bytes[0] == 0 && bytes[1] == 0 && bytes[2] == 0 && bytes[3] == 1;
}

std::optional<VideoFrameSize> AnnexBFrame(std::span<const uint8_t> stream) {
  std::optional<VideoFrameSize> largest;
  for (size_t at = 0; at + 3 < stream.size(); ++at) {
    if (stream[at] != 0 || stream[at + 1] != 0 || stream[at + 2] != 1) continue;
    const std::span<const uint8_t> nal = stream.subspan(at + 3);
    if (IsHevcSps(nal)) {
      largest = LargerFrame(largest, HevcSpsFrame(nal));
    } else if (IsH264Sps(nal)) {
      largest = LargerFrame(largest, H264SpsFrame(nal));
    }
    at += 2;
  }
  return largest;
}

std::optional<VideoFrameSize> LargerFrame(const std::optional<VideoFrameSize>& a,
                                          const std::optional<VideoFrameSize>& b) {
  if (!a) return b;
  if (!b) return a;
  return Weight(*b) > Weight(*a) ? b : a;
}

}  // namespace thumbnail
