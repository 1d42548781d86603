# kestrune_dashboard_page(TARGET)
# Joins the dashboard page of src/publishing/dashboard (index.html with its
# local style sheet and scripts inlined) into one document and compiles it
# into TARGET as a byte array, read through publishing/DashboardPage.h.
function(kestrune_dashboard_page target)
  set(page_dir "${CMAKE_CURRENT_SOURCE_DIR}/dashboard")
  set(out_dir "${CMAKE_CURRENT_BINARY_DIR}/dashboard")
  file(GLOB page_inputs CONFIGURE_DEPENDS "${page_dir}/*.html" "${page_dir}/*.css" "${page_dir}/*.js")
  set(joined "${out_dir}/index.html")
  set(header "${out_dir}/DashboardPageData.h")
  add_custom_command(
    OUTPUT "${joined}" "${header}"
    COMMAND "${CMAKE_COMMAND}" "-DPAGE_DIR=${page_dir}" "-DJOINED=${joined}" "-DHEADER=${header}"
            -P "${CMAKE_SOURCE_DIR}/cmake/DashboardEmbed.cmake"
    DEPENDS ${page_inputs} "${CMAKE_SOURCE_DIR}/cmake/DashboardEmbed.cmake"
    COMMENT "Joining and embedding the dashboard page"
    VERBATIM)
  target_sources(${target} PRIVATE "${header}")
  target_include_directories(${target} PRIVATE "${out_dir}")
  set_property(GLOBAL PROPERTY KESTRUNE_DASHBOARD_HTML "${joined}")
endfunction()
