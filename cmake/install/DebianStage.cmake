# Run by CPack after each component is staged, before it is packed: Debian
# wants manual pages and the changelog compressed with gzip -9n, and a
# changelog per package (changelog.gz: we are upstream, a native package).
file(GLOB _stages LIST_DIRECTORIES true "${CPACK_TEMPORARY_DIRECTORY}/*")
string(TIMESTAMP _date "%a, %d %b %Y %H:%M:%S +0000" UTC)
foreach(stage IN LISTS _stages)
  if(NOT IS_DIRECTORY ${stage})
    continue()
  endif()
  file(GLOB_RECURSE _pages "${stage}/usr/share/man/*.[1-9]")
  foreach(page IN LISTS _pages)
    execute_process(COMMAND gzip -9nf ${page} COMMAND_ERROR_IS_FATAL ANY)
  endforeach()
  file(GLOB _docs LIST_DIRECTORIES true "${stage}/usr/share/doc/*")
  foreach(doc IN LISTS _docs)
    get_filename_component(pkg ${doc} NAME)
    file(WRITE ${doc}/changelog
      "${pkg} (${CPACK_PACKAGE_VERSION}) unstable; urgency=medium\n\n"
      "  * Built from the zmcli source tree.\n\n"
      " -- ${CPACK_DEBIAN_PACKAGE_MAINTAINER}  ${_date}\n")
    execute_process(COMMAND gzip -9nf ${doc}/changelog COMMAND_ERROR_IS_FATAL ANY)
  endforeach()
endforeach()
