# The collector archive a build installs, and whether its digest table trusts it.
#
# orvane_collector_archive_name(OUT VERSION PROCESSOR): the release's name of
# the linux archive of VERSION for a build processor (CMAKE_SYSTEM_PROCESSOR),
# as the deployer's CollectorArchiveName spells it (the unit tier compares the
# two); empty for a processor the collector has no release for.
#
# orvane_check_digest_row(DIGESTS_FILE VERSION PROCESSOR): one warning when the
# table has no row for that archive. The table is compiled in, so such a build
# refuses every deployment; the warning tells whoever configures a release
# before it ships. Also a script:
#   cmake -DDIGESTS_FILE=... -DVERSION=... -DPROCESSOR=... -P cmake/CollectorDigests.cmake

function(orvane_collector_archive_name out version processor)
  if(processor STREQUAL "x86_64")
    set(architecture amd64)
  elseif(processor STREQUAL "aarch64")
    set(architecture arm64)
  else()
    set(${out} "" PARENT_SCOPE)
    return()
  endif()
  set(${out} "otelcol-contrib_${version}_linux_${architecture}.tar.gz" PARENT_SCOPE)
endfunction()

function(orvane_check_digest_row digests_file version processor)
  orvane_collector_archive_name(archive "${version}" "${processor}")
  if(archive STREQUAL "")
    return()
  endif()
  # Rows as sha256sum writes them: 64 lower-case hex digits, two blanks, the name.
  file(STRINGS "${digests_file}" rows REGEX "^[0-9a-f]+  ")
  foreach(row IN LISTS rows)
    string(LENGTH "${row}" length)
    if(length GREATER 66 AND row MATCHES "^[0-9a-f]+  ")
      string(SUBSTRING "${row}" 0 64 digest)
      string(SUBSTRING "${row}" 64 2 blanks)
      string(SUBSTRING "${row}" 66 -1 name)
      if(digest MATCHES "^[0-9a-f]+$" AND blanks STREQUAL "  " AND name STREQUAL archive)
        return()
      endif()
    endif()
  endforeach()
  message(WARNING "the collector digest table ${digests_file} has no row for ${archive}, so this build "
                  "refuses every deployment; add the row with dev/update-digests ${version} and configure again")
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  orvane_check_digest_row("${DIGESTS_FILE}" "${VERSION}" "${PROCESSOR}")
endif()
