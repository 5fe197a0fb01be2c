# SPDX-License-Identifier: Apache-2.0
# The manual page as installed: docs/tammig.1 with the date of its .TH line
# taken from the newest entry of debian/changelog, so that the page is dated
# by the release it documents, not by when someone last edited it. Written
# into the build tree at configure time; a changed page or changelog
# configures again.
function(tammig_manual_page source destination)
    set(changelog ${CMAKE_SOURCE_DIR}/debian/changelog)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source} ${changelog})
    file(STRINGS ${changelog} trailers REGEX "^ -- .*  [A-Z][a-z][a-z], [0-9]+ [A-Z][a-z][a-z] [0-9][0-9][0-9][0-9] ")
    list(GET trailers 0 newest)
    if(NOT newest MATCHES "  [A-Z][a-z][a-z], ([0-9]+) ([A-Z][a-z][a-z]) ([0-9][0-9][0-9][0-9]) ")
        message(FATAL_ERROR "debian/changelog: no date in its newest entry")
    endif()
    set(day ${CMAKE_MATCH_1})
    set(month_name ${CMAKE_MATCH_2})
    set(year ${CMAKE_MATCH_3})
    set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
    list(FIND months ${month_name} month)
    math(EXPR month "${month} + 1")
    if(month LESS 10)
        set(month "0${month}")
    endif()
    if(day LESS 10)
        set(day "0${day}")
    endif()
    file(READ ${source} page)
    string(REGEX REPLACE "\n\\.TH TAMMIG 1 \"[^\"]*\"" "\n.TH TAMMIG 1 \"${year}-${month}-${day}\"" page "\n${page}")
    string(SUBSTRING "${page}" 1 -1 page)
    # Written only when it changes, so that nothing rebuilds for nothing.
    set(old "")
    if(EXISTS ${destination})
        file(READ ${destination} old)
    endif()
    if(NOT old STREQUAL page)
        file(WRITE ${destination} "${page}")
    endif()
endfunction()
