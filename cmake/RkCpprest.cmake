# cpprestsdk from Debian's own source package, with the project's patches
# (third_party/cpprest/patches, applied in name order). It is built once per
# build tree, at configure time, so that find_package sees it like any other
# package; a change to the patches builds it again.
set(RK_CPPREST_PATCH_DIR ${PROJECT_SOURCE_DIR}/third_party/cpprest/patches)
file(GLOB RK_CPPREST_PATCHES ${RK_CPPREST_PATCH_DIR}/*.patch)
list(SORT RK_CPPREST_PATCHES)
# The one Debian version of cpprestsdk the patches are written for.
set(RK_CPPREST_VERSION_FILE ${PROJECT_SOURCE_DIR}/third_party/cpprest/version)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${RK_CPPREST_PATCH_DIR} ${RK_CPPREST_PATCHES}
  ${RK_CPPREST_VERSION_FILE} ${CMAKE_CURRENT_LIST_FILE})

# How to build without the network, for the messages that stop the configure.
function(rk_cpprest_offline_hint version out)
  string(REGEX REPLACE "-[^-]*$" "" upstream "${version}")
  string(CONCAT text
    "The build takes Debian's source package of cpprest ${version} from .cache/cpprest-${version}/ "
    "when it is there, with no network: put cpprest_${version}.dsc, cpprest_${upstream}.orig.tar.gz "
    "and cpprest_${version}.debian.tar.xz in that folder, beside an empty file named done "
    "(`apt-get source --download-only cpprest=${version}` fetches the three where the archive has "
    "that version).")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# The installed library must be the version the patches are written for: the
# patched one is built from that version's source, and its headers and soname
# must match what the rest of the system links.
function(rk_cpprest_check_version installed patched)
  if(installed STREQUAL "")
    message(FATAL_ERROR "cpprest: libcpprest-dev is not installed (scripts/ensure-packages.sh installs it).")
  endif()
  if(NOT installed STREQUAL patched)
    rk_cpprest_offline_hint(${patched} offline)
    message(FATAL_ERROR
      "cpprest: the installed libcpprest-dev is version ${installed}, but the patches in "
      "third_party/cpprest/patches are written for Debian's ${patched} (named in "
      "third_party/cpprest/version). Install libcpprest-dev ${patched} (Debian 12's), or bring the "
      "patches to ${installed} and write that version in third_party/cpprest/version. ${offline}")
  endif()
endfunction()

# Parallel jobs of the cpprestsdk build: CMAKE_BUILD_PARALLEL_LEVEL when set
# (the Makefile sets it from JOBS, and cmake --build reads it too), else
# every processor.
function(rk_cpprest_jobs out)
  set(jobs "$ENV{CMAKE_BUILD_PARALLEL_LEVEL}")
  if(NOT jobs MATCHES "^[1-9][0-9]*$")
    include(ProcessorCount)
    ProcessorCount(jobs)
    if(jobs EQUAL 0)
      set(jobs 4)
    endif()
  endif()
  set(${out} ${jobs} PARENT_SCOPE)
endfunction()

# One patch, in the unpacked source. A hunk placed by fuzz may have landed
# where its context only looks alike, so fuzz stops the configure as a
# failure does; offsets are fine.
function(rk_cpprest_apply_patch patch src version)
  get_filename_component(name ${patch} NAME)
  execute_process(COMMAND patch -p1 --forward --batch -i ${patch} WORKING_DIRECTORY ${src}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR
      "cpprest: third_party/cpprest/patches/${name} does not apply to Debian's ${version} source "
      "as the patches before it leave it:\n${out}")
  endif()
  if(out MATCHES "with fuzz")
    message(FATAL_ERROR
      "cpprest: third_party/cpprest/patches/${name} applies to Debian's ${version} source only with "
      "fuzz: some of its context lines no longer match, so its changes may sit in the wrong place. "
      "Write it again against the source as the patches before it leave it, so that it applies "
      "without fuzz.\n${out}")
  endif()
endfunction()

file(STRINGS ${RK_CPPREST_VERSION_FILE} RK_CPPREST_PATCHED_VERSION LIMIT_COUNT 1)
execute_process(COMMAND dpkg-query -W -f=\${source:Version} libcpprest-dev
  OUTPUT_VARIABLE RK_CPPREST_VERSION RESULT_VARIABLE rc ERROR_QUIET)
if(NOT rc EQUAL 0)
  set(RK_CPPREST_VERSION "")
endif()
rk_cpprest_check_version("${RK_CPPREST_VERSION}" "${RK_CPPREST_PATCHED_VERSION}")

set(RK_CPPREST_FLAGS "-O2 -g")
if(RK_SANITIZER)
  list(JOIN RK_SANITIZER_FLAGS " " sanitizer_flags)
  string(APPEND RK_CPPREST_FLAGS " ${sanitizer_flags}")
endif()

# A static, position-independent archive: it is linked into the service
# library, its names kept local there (rkservice/CMakeLists.txt).
set(RK_CPPREST_LINKAGE -DBUILD_SHARED_LIBS=OFF -DCMAKE_POSITION_INDEPENDENT_CODE=ON)

list(JOIN RK_CPPREST_LINKAGE " " linkage_text)
set(stamp_text "${RK_CPPREST_VERSION}|${RK_CPPREST_FLAGS}|${linkage_text}|${CMAKE_CXX_COMPILER}")
foreach(p ${RK_CPPREST_PATCHES})
  file(SHA256 ${p} h)
  string(APPEND stamp_text "|${h}")
endforeach()
string(SHA256 stamp ${stamp_text})

set(root ${CMAKE_BINARY_DIR}/cpprest)
set(RK_CPPREST_PREFIX ${root}/install)
set(stamp_file ${root}/built.stamp)
set(old_stamp "")
if(EXISTS ${stamp_file})
  file(READ ${stamp_file} old_stamp)
endif()

function(rk_cpprest_run what)
  execute_process(${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cpprest: ${what} failed:\n${out}")
  endif()
endfunction()

if(NOT old_stamp STREQUAL stamp)
  rk_cpprest_jobs(jobs)
  message(STATUS "cpprest: building cpprestsdk ${RK_CPPREST_VERSION} from Debian's source with the "
    "patches in third_party/cpprest/patches, ${jobs} jobs at a time. This runs once per build folder "
    "(and again when a patch changes) and takes a few minutes: about 2.5 with 8 jobs on an idle "
    "8-core machine.")
  string(TIMESTAMP started "%s")
  file(REMOVE_RECURSE ${root})
  file(MAKE_DIRECTORY ${root}/fetch)
  # The source package is kept outside the build tree's own cleaning, per version.
  set(cache ${PROJECT_SOURCE_DIR}/.cache/cpprest-${RK_CPPREST_VERSION})
  if(NOT EXISTS ${cache}/done)
    file(REMOVE_RECURSE ${cache})
    file(MAKE_DIRECTORY ${cache})
    execute_process(COMMAND apt-get source -qq --download-only cpprest=${RK_CPPREST_VERSION}
      WORKING_DIRECTORY ${cache} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
    if(NOT rc EQUAL 0)
      rk_cpprest_offline_hint(${RK_CPPREST_VERSION} offline)
      message(FATAL_ERROR
        "cpprest: could not fetch Debian's source package of cpprest ${RK_CPPREST_VERSION} with "
        "apt-get source. That needs the network and a deb-src entry of a suite that still has "
        "${RK_CPPREST_VERSION} (scripts/ensure-packages.sh adds one for this machine's suite). "
        "${offline}\napt-get said:\n${out}")
    endif()
    file(TOUCH ${cache}/done)
  endif()
  file(GLOB dsc ${cache}/*.dsc)
  rk_cpprest_run("unpacking" COMMAND dpkg-source --no-check -x ${dsc} ${root}/src WORKING_DIRECTORY ${root}/fetch)
  foreach(p ${RK_CPPREST_PATCHES})
    rk_cpprest_apply_patch(${p} ${root}/src ${RK_CPPREST_VERSION})
  endforeach()
  # Only the library: no tests, samples, websockets or brotli.
  rk_cpprest_run("configuring"
    COMMAND ${CMAKE_COMMAND} -S ${root}/src -B ${root}/build -G ${CMAKE_GENERATOR}
      -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=${CMAKE_CXX_COMPILER} -DCMAKE_C_COMPILER=${CMAKE_C_COMPILER}
      "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=${RK_CPPREST_FLAGS}" -DCMAKE_INSTALL_PREFIX=${RK_CPPREST_PREFIX}
      -DCMAKE_INSTALL_LIBDIR=lib ${RK_CPPREST_LINKAGE} -DBUILD_TESTS=OFF -DBUILD_SAMPLES=OFF -DCPPREST_EXCLUDE_WEBSOCKETS=ON
      -DCPPREST_EXCLUDE_BROTLI=ON -DWERROR=OFF -DCPPREST_EXPORT_DIR=cmake/cpprestsdk)
  rk_cpprest_run("building" COMMAND ${CMAKE_COMMAND} --build ${root}/build -j ${jobs} --target install)
  file(WRITE ${stamp_file} ${stamp})
  string(TIMESTAMP finished "%s")
  math(EXPR seconds "${finished} - ${started}")
  message(STATUS "cpprest: built in ${seconds} s")
endif()

set(cpprestsdk_DIR ${RK_CPPREST_PREFIX}/lib/cmake/cpprestsdk CACHE PATH "The patched cpprestsdk" FORCE)
find_package(cpprestsdk REQUIRED CONFIG PATHS ${RK_CPPREST_PREFIX} NO_DEFAULT_PATH)
