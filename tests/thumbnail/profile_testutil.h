// SPDX-License-Identifier: GPL-3.0-or-later
// ICC profiles for the tests, made with Little CMS: a profile's bytes, and a version 2 profile
// whose only transform is one table.
#pragma once

#include <lcms2.h>

#include "tests/thumbnail/image_testutil.h"

namespace thumbtest {

// The profile's bytes; the profile is closed.
inline Bytes SaveProfile(cmsHPROFILE profile) {
  cmsUInt32Number size = 0;
  cmsSaveProfileToMem(profile, nullptr, &size);
  Bytes bytes(size);
  cmsSaveProfileToMem(profile, bytes.data(), &size);
  cmsCloseProfile(profile);
  return bytes;
}

// A version 2 profile of `device_class` from `space` to `pcs` whose AToB0 transform is `pipeline`
// (freed here). Version 2: its perceptual tables mean what the colorimetric ones would, with no
// black point adjustment of version 4's perceptual reference medium.
inline Bytes OneTableProfile(cmsProfileClassSignature device_class, cmsColorSpaceSignature space,
                             cmsColorSpaceSignature pcs, cmsPipeline* pipeline) {
  cmsHPROFILE profile = cmsCreateProfilePlaceholder(nullptr);
  cmsSetProfileVersion(profile, 2.1);
  cmsSetDeviceClass(profile, device_class);
  cmsSetColorSpace(profile, space);
  cmsSetPCS(profile, pcs);
  cmsWriteTag(profile, cmsSigMediaWhitePointTag, cmsD50_XYZ());
  cmsWriteTag(profile, cmsSigAToB0Tag, pipeline);
  cmsPipelineFree(pipeline);
  return SaveProfile(profile);
}

}  // namespace thumbtest
