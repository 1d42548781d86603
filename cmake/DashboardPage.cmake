# kestrune_dashboard_page(TARGET)
# Joins the dashboard page of src/publishing/dashboard (index.html with its
# local style sheet and scripts inlined) into one document and compiles it
# into TARGET as a byte array, read through publishing/DashboardPage.h; the
# charting library of dashboard/vendor is compiled in the same way, as files
# of their own.
function(kestrune_dashboard_page target)
  set(page_dir "${CMAKE_CURRENT_SOURCE_DIR}/dashboard")
  set(vendor_dir "${page_dir}/vendor")
  set(out_dir "${CMAKE_CURRENT_BINARY_DIR}/dashboard")
  set(embed "${CMAKE_SOURCE_DIR}/cmake/DashboardEmbed.cmake")
  file(GLOB page_inputs CONFIGURE_DEPENDS "${page_dir}/*.html" "${page_dir}/*.css" "${page_dir}/*.js")
  file(GLOB vendor_inputs CONFIGURE_DEPENDS "${vendor_dir}/*.js")
  set(joined "${out_dir}/index.html")
  set(header "${out_dir}/DashboardPageData.h")
  set(vendor_header "${out_dir}/DashboardVendorData.h")
  add_custom_command(
    OUTPUT "${joined}" "${header}"
    COMMAND "${CMAKE_COMMAND}" "-DPAGE_DIR=${page_dir}" "-DJOINED=${joined}" "-DHEADER=${header}" -P "${embed}"
    DEPENDS ${page_inputs} "${embed}"
    COMMENT "Joining and embedding the dashboard page"
    VERBATIM)
  add_custom_command(
    OUTPUT "${vendor_header}"
    COMMAND "${CMAKE_COMMAND}" "-DVENDOR_DIR=${vendor_dir}" "-DHEADER=${vendor_header}" -P "${embed}"
    DEPENDS ${vendor_inputs} "${embed}"
    COMMENT "Embedding the dashboard's charting library"
    VERBATIM)
  target_sources(${target} PRIVATE "${header}" "${vendor_header}")
  target_include_directories(${target} PRIVATE "${out_dir}")
  set_property(GLOBAL PROPERTY KESTRUNE_DASHBOARD_HTML "${joined}")
endfunction()
