# Every file of ui/ is compressed with brotli at build time and embedded in the
# executable as a generated C++ source (see cmake/embed.cc). The 32x32 RGBA
# window icon is embedded the same way, uncompressed.
add_executable(tarnow_embed ${CMAKE_SOURCE_DIR}/cmake/embed.cc)

file(GLOB UI_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/ui/*)
set(PAGE_ASSET_BROTLI)
set(brotli_files)
foreach(f ${UI_FILES})
  get_filename_component(name ${f} NAME)
  set(out ${CMAKE_BINARY_DIR}/page_assets/${name}.br)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/page_assets
    COMMAND ${BROTLI_EXE} -f -q 11 -o ${out} ${f}
    DEPENDS ${f} VERBATIM)
  list(APPEND PAGE_ASSET_BROTLI /${name} ${out})
  list(APPEND brotli_files ${out})
endforeach()
set(WINDOW_ICON ${CMAKE_SOURCE_DIR}/icons/window-icon.rgba)
set(PAGE_ASSETS_SOURCE ${CMAKE_BINARY_DIR}/page_assets/page_assets_data.cc)
add_custom_command(OUTPUT ${PAGE_ASSETS_SOURCE}
  COMMAND tarnow_embed ${PAGE_ASSETS_SOURCE} ${WINDOW_ICON} ${PAGE_ASSET_BROTLI}
  DEPENDS tarnow_embed ${brotli_files} ${WINDOW_ICON} VERBATIM)
