# The manual page, the changelogs and the licence, made and installed the
# way Debian wants them: the page and the changelogs compressed, the licence
# as a machine-readable copyright file, all but the page in a documentation
# folder named after the package. Included from CMakeLists.txt, whose
# CPACK_* settings name the package and its maintainer.

# gzip -n leaves out the name and time stamp, so the same sources give the
# same bytes.
find_program(GZIP_EXE gzip REQUIRED)
function(add_gzipped source name)
    set(copy ${CMAKE_CURRENT_BINARY_DIR}/${name})
    add_custom_command(OUTPUT ${copy}.gz
        COMMAND ${CMAKE_COMMAND} -E copy ${source} ${copy}
        COMMAND ${GZIP_EXE} -9nf ${copy}
        DEPENDS ${source}
        VERBATIM)
    set(${name}_gz ${copy}.gz PARENT_SCOPE)
endfunction()
add_gzipped(${PROJECT_SOURCE_DIR}/doc/str_to_raw.1 str_to_raw.1)
add_gzipped(${PROJECT_SOURCE_DIR}/CHANGELOG.md changelog)

# Debian's own record of the packaging, in its changelog format; what changed
# in the program is in changelog.gz. The date honours SOURCE_DATE_EPOCH.
string(TIMESTAMP packaged "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/changelog.Debian.in
"${CPACK_PACKAGE_NAME} (${debian_version}) unstable; urgency=medium

  * Packaged from str_to_raw ${PROJECT_VERSION}; its changes are in changelog.gz.

 -- ${CPACK_PACKAGE_CONTACT}  ${packaged}
")
add_gzipped(${CMAKE_CURRENT_BINARY_DIR}/changelog.Debian.in changelog.Debian)
add_custom_target(compressed_docs ALL
    DEPENDS ${str_to_raw.1_gz} ${changelog_gz} ${changelog.Debian_gz})

# Debian's copyright format: the MIT licence is called Expat there, and its
# text is indented by one space, with " ." for each empty line.
file(READ ${PROJECT_SOURCE_DIR}/LICENSE licence)
string(REGEX MATCH "Copyright \\(c\\) ([^\n]*)" _ "${licence}")
set(holder "${CMAKE_MATCH_1}")
string(FIND "${licence}" "Permission" start)
string(SUBSTRING "${licence}" ${start} -1 terms)
string(STRIP "${terms}" terms)
string(REPLACE "\n\n" "\n.\n" terms "${terms}")
string(REPLACE "\n" "\n " terms "${terms}")
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/copyright
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: str_to_raw

Files: *
Copyright: ${holder}
License: Expat
 ${terms}
")

install(FILES ${str_to_raw.1_gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${changelog_gz} ${changelog.Debian_gz} ${CMAKE_CURRENT_BINARY_DIR}/copyright
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_PACKAGE_NAME})
