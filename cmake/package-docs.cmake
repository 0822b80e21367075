# Writes the documents that the packages install, from the ones kept in the
# repository, into OUTPUT_DIR:
#  README.md  the README for someone who has the programs installed: what lies
#             between "<!-- repository-only -->" and "<!-- end repository-only -->"
#             is left out, and the text of an "<!-- installed-only ... -->"
#             comment is put in;
#  changelog  CHANGELOG.md in the Debian changelog format;
#  copyright  LICENSE in the Debian machine-readable copyright format.
# Run as: cmake -DSOURCE_DIR=... -DOUTPUT_DIR=... -DPACKAGE=... -DVERSION=...
#               -DMAINTAINER=... -P package-docs.cmake
cmake_minimum_required(VERSION 3.20)
foreach(variable SOURCE_DIR OUTPUT_DIR PACKAGE VERSION MAINTAINER)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "package-docs.cmake needs -D${variable}=...")
  endif()
endforeach()
file(MAKE_DIRECTORY "${OUTPUT_DIR}")

# ---- README.md ----
file(READ "${SOURCE_DIR}/README.md" text)
set(readme "")
while(TRUE)
  string(FIND "${text}" "<!-- repository-only -->" begin)
  string(FIND "${text}" "<!-- installed-only" shown)
  if(begin EQUAL -1 AND shown EQUAL -1)
    break()
  endif()
  if(begin EQUAL -1 OR (NOT shown EQUAL -1 AND shown LESS begin))
    # An installed-only comment: its text, without the comment's marks.
    string(SUBSTRING "${text}" 0 ${shown} before)
    string(SUBSTRING "${text}" ${shown} -1 text)
    string(FIND "${text}" "-->" end)
    if(end EQUAL -1)
      message(FATAL_ERROR "README.md: an installed-only comment is not closed")
    endif()
    string(LENGTH "<!-- installed-only" mark)
    math(EXPR length "${end} - ${mark}")
    string(SUBSTRING "${text}" ${mark} ${length} inner)
    string(REGEX REPLACE "^[ \t]*\n" "" inner "${inner}")
    math(EXPR end "${end} + 4")
    string(SUBSTRING "${text}" ${end} -1 text)
    string(APPEND readme "${before}${inner}")
  else()
    string(SUBSTRING "${text}" 0 ${begin} before)
    string(SUBSTRING "${text}" ${begin} -1 text)
    string(FIND "${text}" "<!-- end repository-only -->" end)
    if(end EQUAL -1)
      message(FATAL_ERROR "README.md: a repository-only part is not closed")
    endif()
    # The closing mark and the line end after it go too.
    math(EXPR end "${end} + 29")
    string(SUBSTRING "${text}" ${end} -1 text)
    string(APPEND readme "${before}")
  endif()
endwhile()
string(APPEND readme "${text}")
# No runs of blank lines where a part was left out.
string(REGEX REPLACE "\n\n\n+" "\n\n" readme "${readme}")
file(WRITE "${OUTPUT_DIR}/README.md" "${readme}")

# ---- changelog ----
# days_since_epoch(OUT YEAR MONTH DAY): the days from 1970-01-01 to that date
# in the proleptic Gregorian calendar.
function(days_since_epoch out year month day)
  # Months from March, so that a leap day ends the year.
  if(month LESS_EQUAL 2)
    math(EXPR year "${year} - 1")
    math(EXPR month "${month} + 9")
  else()
    math(EXPR month "${month} - 3")
  endif()
  math(EXPR era "${year} / 400")
  math(EXPR year_of_era "${year} - ${era} * 400")
  math(EXPR day_of_year "(153 * ${month} + 2) / 5 + ${day} - 1")
  math(EXPR day_of_era
       "${year_of_era} * 365 + ${year_of_era} / 4 - ${year_of_era} / 100 + ${day_of_year}")
  math(EXPR days "${era} * 146097 + ${day_of_era} - 719468")
  set(${out} ${days} PARENT_SCOPE)
endfunction()

file(READ "${SOURCE_DIR}/CHANGELOG.md" text)
set(changelog "")
set(newest "")
set(entry_index 0)
string(FIND "${text}" "\n## " at)
while(NOT at EQUAL -1)
  math(EXPR at "${at} + 4")
  string(SUBSTRING "${text}" ${at} -1 text)
  string(FIND "${text}" "\n## " next)
  string(SUBSTRING "${text}" 0 ${next} section)
  string(FIND "${section}" "\n" heading_end)
  string(SUBSTRING "${section}" 0 ${heading_end} heading)
  string(SUBSTRING "${section}" ${heading_end} -1 body)
  # What is not released yet is in no package's changelog.
  if(heading STREQUAL "Unreleased")
    string(FIND "${text}" "\n## " at)
    continue()
  endif()
  if(NOT heading MATCHES "^([^ ]+) \\(([0-9][0-9][0-9][0-9])-([0-9][0-9])-([0-9][0-9])\\)$")
    message(FATAL_ERROR "CHANGELOG.md: '## ${heading}' is not '## VERSION (YYYY-MM-DD)'")
  endif()
  set(version ${CMAKE_MATCH_1})
  set(year ${CMAKE_MATCH_2})
  set(month ${CMAKE_MATCH_3})
  set(day ${CMAKE_MATCH_4})
  # Leading zeros would read as octal in math().
  string(REGEX REPLACE "^0" "" month "${month}")
  string(REGEX REPLACE "^0" "" day "${day}")
  days_since_epoch(days ${year} ${month} ${day})
  # Entries of one day keep their order: each older one a second earlier.
  math(EXPR noon "${days} * 86400 + 43200 - ${entry_index}")
  math(EXPR entry_index "${entry_index} + 1")
  set(ENV{SOURCE_DATE_EPOCH} ${noon})
  string(TIMESTAMP date "%a, %d %b %Y %H:%M:%S +0000" UTC)
  if(newest STREQUAL "")
    set(newest ${version})
  endif()
  # "- item" with its lines indented by two becomes "  * item" indented by
  # four; any other text is indented by two.
  string(STRIP "${body}" body)
  string(REGEX REPLACE "\n  " "\n    " body "\n${body}")
  string(REGEX REPLACE "\n- " "\n  * " body "${body}")
  string(REGEX REPLACE "\n([^ \n])" "\n  \\1" body "${body}")
  string(APPEND changelog "${PACKAGE} (${version}) unstable; urgency=medium\n${body}\n\n"
         " -- ${MAINTAINER}  ${date}\n\n")
  string(FIND "${text}" "\n## " at)
endwhile()
if(NOT newest STREQUAL VERSION)
  message(FATAL_ERROR "CHANGELOG.md's newest entry is '${newest}', the version being built is ${VERSION}")
endif()
string(STRIP "${changelog}" changelog)
file(WRITE "${OUTPUT_DIR}/changelog" "${changelog}\n")

# ---- copyright ----
# The licence text after its title and copyright line, as the body of a
# License field: each line indented by one space, blank lines as " .".
file(READ "${SOURCE_DIR}/LICENSE" license)
if(NOT license MATCHES "\nCopyright \\(c\\) ([^\n]+)\n")
  message(FATAL_ERROR "LICENSE has no 'Copyright (c) YEAR HOLDER' line")
endif()
set(holder "${CMAKE_MATCH_1}")
string(FIND "${license}" "Permission is hereby granted" start)
if(start EQUAL -1)
  message(FATAL_ERROR "LICENSE does not hold the MIT licence's terms")
endif()
string(SUBSTRING "${license}" ${start} -1 license)
string(STRIP "${license}" license)
string(REPLACE "\n\n" "\n.\n" license "${license}")
string(REPLACE "\n" "\n " license "${license}")
file(WRITE "${OUTPUT_DIR}/copyright"
     "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
     "Upstream-Name: ${PACKAGE}\n"
     "Upstream-Contact: ${MAINTAINER}\n"
     "\n"
     "Files: *\n"
     "Copyright: ${holder}\n"
     "License: Expat\n"
     "Comment: Expat is this format's name for the licence whose SPDX identifier\n"
     " is MIT; the full text is in the sources' LICENSE file.\n"
     "\n"
     "License: Expat\n"
     " ${license}\n")
