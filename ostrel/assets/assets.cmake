# SPDX-License-Identifier: GPL-3.0-or-later
# Compresses the assets with gzip and embeds the streams as byte arrays in a generated
# source of ostrel_server, so the program needs nothing on disk.
find_program(OSTREL_GZIP gzip REQUIRED)
set(ostrel_asset_dir ${CMAKE_CURRENT_LIST_DIR})
set(ostrel_asset_files ${ostrel_asset_dir}/app.css ${ostrel_asset_dir}/file.png
    ${ostrel_asset_dir}/folder.png)
set(ostrel_assets_cc ${CMAKE_CURRENT_BINARY_DIR}/assets_stored.cc)
add_custom_command(
  OUTPUT ${ostrel_assets_cc}
  COMMAND ${CMAKE_COMMAND} -DGZIP=${OSTREL_GZIP} -DASSET_DIR=${ostrel_asset_dir}
          -DOUTPUT=${ostrel_assets_cc} -P ${ostrel_asset_dir}/embed_assets.cmake
  DEPENDS ${ostrel_asset_files} ${ostrel_asset_dir}/embed_assets.cmake
  COMMENT "Embedding the built-in assets"
  VERBATIM)
target_sources(ostrel_server PRIVATE ${ostrel_assets_cc})
